// zelp - the device from a terminal: identity, readings, settings, raw
// commands and connection events, through the public interface of libzelp.
#include <zelp.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Exit codes; the help text lists them too.
enum ExitCode
{
    kExitOk = 0,
    kExitDevice = 1,       // the device did not take a command or gave no valid reply
    kExitUsage = 2,        // unknown command or option, bad or missing argument
    kExitNoDevice = 3,     // no device answered within the time-out
    kExitPermission = 4,   // a node exists but may not be opened
    kExitSystem = 5,       // the connection thread or the signal set-up failed
    kExitInterrupted = 130 // SIGINT or SIGTERM before the device answered
};

constexpr int kFirstNode = 0;
constexpr int kLastNode = 127;
constexpr unsigned kMaxMilliseconds = 86400000; // one day
constexpr long kMaxReply = 4096;
constexpr std::size_t kMaxCommand = 4096;

// ---------------------------------------------------------------------------
// Help texts

const char kExitCodesText[] =
    "Exit codes:\n"
    "  0    success\n"
    "  1    the device did not take a command or gave no valid reply\n"
    "  2    usage error: unknown command or option, a missing or extra\n"
    "       argument, a bad number or hex byte\n"
    "  3    no device answered within the time-out\n"
    "  4    a device node exists but cannot be opened (permission denied)\n"
    "  5    system error (the connection thread or the signal handling\n"
    "       could not be set up)\n"
    "  130  interrupted (SIGINT or SIGTERM) before the device answered\n";

const char kConnectOptionsText[] =
    "  --port N       use only /dev/ttyACMN (0 to 127); default: scan every node\n"
    "  --timeout MS   wait at most MS milliseconds for the device (default 3000)\n";

struct Command
{
    const char* name;
    const char* synopsis; // after "zelp "
    const char* summary;
    const char* details; // printed by --help after the synopsis
    bool connects;       // takes --port and --timeout
    bool json;           // takes --json
    int minArgs;
    int maxArgs;
};

const Command kCommands[] = {
    {"info", "info [--port N] [--timeout MS] [--json]",
     "connect and print the model, hardware information and serial number",
     "Connects to the device and prints its identity:\n"
     "  serial    the serial number (for example TAV0517-220042)\n"
     "  model     chModel1 to chModel4, nModel5 and nModel6 of the model information\n"
     "  hardware  nHW1 to nHW3 of the hardware information\n",
     true, true, 0, 0},
    {"read", "read [--count N] [--interval MS] [--port N] [--timeout MS] [--json]",
     "print readings: the five fields and the value",
     "Connects and prints N readings, one a line:\n"
     "  field1=F1 field2=F2 field3=F3 field4=F4 field5=F5 value=V\n"
     "The value has two decimals when field 1 is 3 or 4 and three otherwise.\n"
     "A failed reading is reported on stderr, the next one is still taken, and\n"
     "the exit code is then 1.  SIGINT or SIGTERM stops the readings (exit 0).\n"
     "  --count N      number of readings (default 1; 0: until interrupted)\n"
     "  --interval MS  pause between readings (default 1000)\n",
     true, true, 0, 0},
    {"set", "set P1 P2 P3 P4 [P5] [--port N] [--timeout MS]", "send a setting frame",
     "Connects and sends the setting frame 00 P1 P2 P3 P4 P5 01 00 (P5 is 0 when\n"
     "left out).  Each parameter is a byte, 0 to 255, in decimal or as 0xNN.\n"
     "Prints the frame sent; the device sends no reply.\n",
     true, false, 4, 5},
    {"raw", "raw HEX... [--reply N] [--port N] [--timeout MS] [--json]",
     "send a raw command and print the reply in hex",
     "Connects and sends the command bytes as given, with nothing added.  Each\n"
     "argument holds one or more bytes in hex: \"12 55 AA\", \"1255aa\", \"12:55:aa\"\n"
     "and \"0x12\" are all accepted.  At most 4096 bytes.\n"
     "  --reply N      read a reply of up to N bytes (1 to 4096) and print it in hex;\n"
     "                 a shorter reply is printed and noted on stderr.  Without\n"
     "                 --reply nothing is read and nothing is printed.\n",
     true, true, 1, INT_MAX},
    {"events", "events [--count N] [--json]",
     "print connections and disconnections until interrupted",
     "Watches every node /dev/ttyACM0 to /dev/ttyACM127 and prints each connection\n"
     "and disconnection with its local time stamp, one a line:\n"
     "  2025-01-31T12:00:00.123+0100 connected TAV0517-220042\n"
     "  2025-01-31T12:00:09.456+0100 disconnected\n"
     "Runs until SIGINT or SIGTERM (exit 0).\n"
     "  --count N      stop after N events (default 0: until interrupted)\n",
     false, true, 0, 0},
    {"version", "version [--json]", "print the versions of the tool and of the library",
     "Prints the version of this tool (the header it was built with) and of the\n"
     "library it runs with.  Needs no device.\n",
     false, true, 0, 0},
    {"help", "help [COMMAND]", "print help for a command", "Prints the help of COMMAND.\n", false,
     false, 0, 1},
};

const Command* FindCommand(const std::string& name)
{
    for (const Command& command : kCommands)
    {
        if (name == command.name)
        {
            return &command;
        }
    }
    return nullptr;
}

void PrintGeneralHelp(FILE* out)
{
    std::fprintf(out,
                 "usage: zelp COMMAND [OPTIONS] [ARGS]\n"
                 "\n"
                 "Talks to the zelp device on /dev/ttyACM0 ... /dev/ttyACM127 through libzelp.\n"
                 "\n"
                 "Commands:\n");
    for (const Command& command : kCommands)
    {
        std::fprintf(out, "  %-9s %s\n", command.name, command.summary);
    }
    std::fprintf(out, "\nOptions of info, read, set and raw:\n%s", kConnectOptionsText);
    std::fprintf(out,
                 "  --json         print JSON (info, read, raw, events, version)\n"
                 "  -h, --help     print the help of the command\n"
                 "\n%s\n"
                 "Run 'zelp help COMMAND' (or 'zelp COMMAND --help') for each command.\n",
                 kExitCodesText);
}

void PrintCommandHelp(const Command& command, FILE* out)
{
    std::fprintf(out, "usage: zelp %s\n\n%s", command.synopsis, command.details);
    if (command.connects || command.json)
    {
        std::fprintf(out, "\nOptions:\n");
    }
    if (command.connects)
    {
        std::fprintf(out, "%s", kConnectOptionsText);
    }
    if (command.json)
    {
        std::fprintf(out, "  --json         print JSON instead of text\n");
    }
    if (std::strcmp(command.name, "help") != 0 && std::strcmp(command.name, "version") != 0)
    {
        std::fprintf(out, "\n%s", kExitCodesText);
    }
}

// ---------------------------------------------------------------------------
// Errors

void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("zelp: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// A usage error: the message, the command's synopsis and a pointer to its help.
int UsageError(const Command* command, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
int UsageError(const Command* command, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("zelp: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    if (command != nullptr)
    {
        std::fprintf(stderr, "usage: zelp %s\nTry 'zelp help %s' for more.\n", command->synopsis,
                     command->name);
    }
    else
    {
        std::fprintf(stderr, "usage: zelp COMMAND [OPTIONS] [ARGS]\nTry 'zelp --help' for the "
                             "commands.\n");
    }
    return kExitUsage;
}

// ---------------------------------------------------------------------------
// Signals: SIGINT and SIGTERM only set a flag and wake the main thread
// through a pipe, so that every way out goes through ZELPFree().

std::atomic<bool> g_bInterrupted{false};
int g_signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int)
{
    const int savedErrno = errno;
    g_bInterrupted.store(true);
    const char byte = 1;
    [[maybe_unused]] ssize_t written = write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool MakePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        return false;
    }
    return true;
}

bool InstallSignalHandlers()
{
    if (!MakePipe(g_signalPipe))
    {
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closed output (`zelp read --count 0 | head -1`) ends the command
    // through a failed write instead of killing the process before
    // ZELPFree().
    ::signal(SIGPIPE, SIG_IGN);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

// Waits up to `milliseconds`; returns false when interrupted by a signal.
bool Pause(unsigned milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!g_bInterrupted.load())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
        {
            return true;
        }
        pollfd fd = {g_signalPipe[0], POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
    return false;
}

// ---------------------------------------------------------------------------
// Parsing

bool ParseInteger(const std::string& text, long long low, long long high, long long* value)
{
    const char* begin = text.c_str();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        begin += 2;
        base = 16;
    }
    if (*begin == '\0' || std::isspace(static_cast<unsigned char>(*begin)) || *begin == '+' ||
        (base == 16 && *begin == '-'))
    {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(begin, &end, base);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
    {
        return false;
    }
    *value = parsed;
    return true;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

// One argument of `raw`: "12", "A", "0x12", "1255aa", "12:55:aa", "12-55".
// Returns false and names the bad piece in `bad` on malformed input.
bool ParseHexArgument(const std::string& text, std::vector<unsigned char>* bytes, std::string* bad)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text)
    {
        if (c == ':' || c == '-' || c == ' ' || c == ',')
        {
            pieces.push_back(piece);
            piece.clear();
        }
        else
        {
            piece += c;
        }
    }
    pieces.push_back(piece);
    for (std::string& p : pieces)
    {
        std::string digits = p;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        {
            digits = digits.substr(2);
        }
        bool ok = !digits.empty() && (digits.size() <= 2 || digits.size() % 2 == 0);
        for (char c : digits)
        {
            ok = ok && HexDigit(c) >= 0;
        }
        if (!ok)
        {
            *bad = p;
            return false;
        }
        if (digits.size() == 1)
        {
            digits.insert(digits.begin(), '0');
        }
        for (std::size_t i = 0; i < digits.size(); i += 2)
        {
            bytes->push_back(
                static_cast<unsigned char>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
        }
    }
    return true;
}

std::string Hex(const unsigned char* bytes, std::size_t count)
{
    std::string text;
    char piece[4];
    for (std::size_t i = 0; i < count; ++i)
    {
        std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += piece;
    }
    return text;
}

std::string JsonString(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20 || c >= 0x7F)
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

struct Options
{
    int port = -1;
    unsigned timeout = 3000;
    long long count = -1; // -1: the command's default
    unsigned interval = 1000;
    long reply = 0; // 0: read no reply
    bool json = false;
    bool help = false;
    std::vector<std::string> args;
};

bool LooksLikeNumber(const std::string& text)
{
    return text.size() > 1 && text[0] == '-' && text[1] >= '0' && text[1] <= '9';
}

// Parses the words after the command name.  Returns kExitOk or the exit code
// of a usage error, which it has reported.
int ParseOptions(const Command& command, int argc, char** argv, Options* options)
{
    bool positionalOnly = false;
    for (int i = 0; i < argc; ++i)
    {
        std::string word = argv[i];
        if (positionalOnly || word.size() < 2 || word[0] != '-' || LooksLikeNumber(word))
        {
            options->args.push_back(word);
            continue;
        }
        if (word == "--")
        {
            positionalOnly = true;
            continue;
        }
        if (word == "-h" || word == "--help")
        {
            options->help = true;
            continue;
        }
        std::string name = word;
        std::string value;
        bool hasValue = false;
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos)
        {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            hasValue = true;
        }
        const bool isRead = std::strcmp(command.name, "read") == 0;
        const bool isEvents = std::strcmp(command.name, "events") == 0;
        const bool isRaw = std::strcmp(command.name, "raw") == 0;
        const bool known = name == "--port" || name == "--timeout" || name == "--count" ||
                           name == "--interval" || name == "--reply" || name == "--json";
        if (!known)
        {
            return UsageError(&command, "unknown option '%s'", name.c_str());
        }
        const bool applies = ((name == "--port" || name == "--timeout") && command.connects) ||
                             (name == "--count" && (isRead || isEvents)) ||
                             (name == "--interval" && isRead) || (name == "--reply" && isRaw) ||
                             (name == "--json" && command.json);
        if (!applies)
        {
            return UsageError(&command, "option %s does not apply to '%s'", name.c_str(),
                              command.name);
        }
        if (name == "--json")
        {
            if (hasValue)
            {
                return UsageError(&command, "option --json takes no value");
            }
            options->json = true;
            continue;
        }
        if (!hasValue)
        {
            if (i + 1 >= argc)
            {
                return UsageError(&command, "option %s needs a value", name.c_str());
            }
            value = argv[++i];
        }
        long long number = 0;
        if (name == "--port")
        {
            if (!ParseInteger(value, kFirstNode, kLastNode, &number))
            {
                return UsageError(&command, "bad port '%s': give a node number from %d to %d",
                                  value.c_str(), kFirstNode, kLastNode);
            }
            options->port = static_cast<int>(number);
        }
        else if (name == "--timeout" || name == "--interval")
        {
            if (!ParseInteger(value, 0, kMaxMilliseconds, &number))
            {
                return UsageError(&command, "bad %s '%s': give milliseconds from 0 to %u",
                                  name.c_str() + 2, value.c_str(), kMaxMilliseconds);
            }
            (name == "--timeout" ? options->timeout : options->interval) =
                static_cast<unsigned>(number);
        }
        else if (name == "--count")
        {
            if (!ParseInteger(value, 0, 1000000000, &number))
            {
                return UsageError(&command, "bad count '%s': give a number from 0 to 1000000000",
                                  value.c_str());
            }
            options->count = number;
        }
        else if (name == "--reply")
        {
            if (!ParseInteger(value, 1, kMaxReply, &number))
            {
                return UsageError(&command, "bad reply length '%s': give bytes from 1 to %ld",
                                  value.c_str(), kMaxReply);
            }
            options->reply = static_cast<long>(number);
        }
    }
    if (options->help)
    {
        return kExitOk;
    }
    const int count = static_cast<int>(options->args.size());
    if (count < command.minArgs)
    {
        if (std::strcmp(command.name, "raw") == 0)
        {
            return UsageError(&command, "missing argument: the command bytes in hex");
        }
        return UsageError(&command, "missing argument: '%s' needs %d parameters, got %d",
                          command.name, command.minArgs, count);
    }
    if (count > command.maxArgs)
    {
        return UsageError(&command, "extra argument '%s'", options->args[command.maxArgs].c_str());
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Connecting

std::string NodePath(int node)
{
    return "/dev/ttyACM" + std::to_string(node);
}

std::string NodeRange(const Options& options)
{
    if (options.port >= 0)
    {
        return NodePath(options.port);
    }
    return NodePath(kFirstNode) + " to " + NodePath(kLastNode);
}

struct NodeSurvey
{
    std::vector<int> existing;
    std::vector<int> denied; // exist, but this process may not read and write them
};

NodeSurvey SurveyNodes(const Options& options)
{
    NodeSurvey survey;
    const int first = options.port >= 0 ? options.port : kFirstNode;
    const int last = options.port >= 0 ? options.port : kLastNode;
    for (int node = first; node <= last; ++node)
    {
        const std::string path = NodePath(node);
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
        {
            continue;
        }
        survey.existing.push_back(node);
        if (access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
        {
            survey.denied.push_back(node);
        }
    }
    return survey;
}

bool InGroup(gid_t gid)
{
    if (getegid() == gid)
    {
        return true;
    }
    const int count = getgroups(0, nullptr);
    if (count <= 0)
    {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
    {
        if (groups[static_cast<std::size_t>(i)] == gid)
        {
            return true;
        }
    }
    return false;
}

// True when the user is listed as a member of the group in the group
// database (so a new login session would have it).
bool ListedInGroup(const group* entry)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || entry->gr_mem == nullptr)
    {
        return false;
    }
    for (char** member = entry->gr_mem; *member != nullptr; ++member)
    {
        if (std::strcmp(*member, user->pw_name) == 0)
        {
            return true;
        }
    }
    return user->pw_gid == entry->gr_gid;
}

int ReportPermission(const NodeSurvey& survey)
{
    std::string nodes;
    for (std::size_t i = 0; i < survey.denied.size(); ++i)
    {
        nodes += (i == 0 ? "" : ", ") + NodePath(survey.denied[i]);
    }
    Error("cannot open %s: permission denied", nodes.c_str());

    const std::string first = NodePath(survey.denied.front());
    struct stat info;
    if (stat(first.c_str(), &info) != 0)
    {
        return kExitPermission;
    }
    const group* entry = getgrgid(info.st_gid);
    std::string name = entry != nullptr ? entry->gr_name : std::to_string(info.st_gid);
    const unsigned mode = info.st_mode & 0777;
    const bool groupMayUse = (mode & 060) == 060 && info.st_gid != 0;
    if (!groupMayUse)
    {
        std::fprintf(stderr,
                     "zelp: %s has mode %03o and group '%s', so only its owner may use it;\n"
                     "      a udev rule should give it a group with read and write access,\n"
                     "      for example GROUP=\"dialout\", MODE=\"0660\"\n",
                     first.c_str(), mode, name.c_str());
    }
    else if (InGroup(info.st_gid))
    {
        std::fprintf(stderr,
                     "zelp: %s belongs to group '%s', which this process has, and still\n"
                     "      may not be opened (mode %03o)\n",
                     first.c_str(), name.c_str(), mode);
    }
    else if (entry != nullptr && ListedInGroup(entry))
    {
        std::fprintf(stderr,
                     "zelp: %s belongs to group '%s'; you are a member, but this session\n"
                     "      started before you joined it: log in again (or run 'newgrp %s')\n",
                     first.c_str(), name.c_str(), name.c_str());
    }
    else
    {
        std::fprintf(stderr,
                     "zelp: %s belongs to group '%s'; join that group to use the device:\n"
                     "        sudo usermod -aG %s \"$USER\"\n"
                     "      then log out and in again\n",
                     first.c_str(), name.c_str(), name.c_str());
    }
    return kExitPermission;
}

// Connects as the options say.  Returns kExitOk or the exit code of the
// failure, which it has reported.
int Connect(const Options& options)
{
    const NodeSurvey before = SurveyNodes(options);
    if (!before.existing.empty() && before.denied.size() == before.existing.size())
    {
        return ReportPermission(before);
    }
    const int connected = ZELPConnect(options.port, options.timeout);
    if (connected == 1 && !g_bInterrupted.load())
    {
        return kExitOk;
    }
    if (g_bInterrupted.load())
    {
        Error("interrupted");
        return kExitInterrupted;
    }
    const NodeSurvey after = SurveyNodes(options);
    if (!after.denied.empty())
    {
        return ReportPermission(after);
    }
    std::string why;
    if (after.existing.empty())
    {
        why = options.port >= 0 ? " (the node does not exist)" : " (no /dev/ttyACM node exists)";
    }
    Error("no device answered on %s within %u ms%s", NodeRange(options).c_str(), options.timeout,
          why.c_str());
    return kExitNoDevice;
}

// ---------------------------------------------------------------------------
// Commands

std::string CharField(char value)
{
    const int number = static_cast<int>(value);
    if (number > 0x20 && number < 0x7F)
    {
        return std::string(1, value);
    }
    return std::to_string(number);
}

int RunInfo(const Options& options)
{
    const int connected = Connect(options);
    if (connected != kExitOk)
    {
        return connected;
    }
    MODEL_INFORMATION model;
    HW_INFORMATION hardware;
    std::memset(&model, 0, sizeof model);
    std::memset(&hardware, 0, sizeof hardware);
    ZELPGetDeviceInformation(&model);
    ZELPGetHWInformation(&hardware);
    char serial[64];
    std::snprintf(serial, sizeof serial, "%s", ZELPGetSerialNumber());

    if (options.json)
    {
        const char m1[2] = {model.chModel1, 0};
        const char m2[2] = {model.chModel2, 0};
        std::printf("{\"serial\":%s,\"model\":{\"chModel1\":%s,\"chModel2\":%s,\"chModel3\":%d,"
                    "\"chModel4\":%d,\"nModel5\":%d,\"nModel6\":%d},"
                    "\"hardware\":{\"nHW1\":%d,\"nHW2\":%d,\"nHW3\":%d}}\n",
                    JsonString(serial).c_str(), JsonString(m1).c_str(), JsonString(m2).c_str(),
                    static_cast<int>(model.chModel3), static_cast<int>(model.chModel4),
                    model.nModel5, model.nModel6, hardware.nHW1, hardware.nHW2, hardware.nHW3);
    }
    else
    {
        std::printf("serial    %s\n", serial);
        std::printf("model     chModel1=%s chModel2=%s chModel3=%d chModel4=%d nModel5=%d "
                    "nModel6=%d\n",
                    CharField(model.chModel1).c_str(), CharField(model.chModel2).c_str(),
                    static_cast<int>(model.chModel3), static_cast<int>(model.chModel4),
                    model.nModel5, model.nModel6);
        std::printf("hardware  nHW1=%d nHW2=%d nHW3=%d\n", hardware.nHW1, hardware.nHW2,
                    hardware.nHW3);
    }
    return kExitOk;
}

int RunRead(const Options& options)
{
    const int connected = Connect(options);
    if (connected != kExitOk)
    {
        return connected;
    }
    const long long count = options.count < 0 ? 1 : options.count;
    int failures = 0;
    for (long long i = 0; count == 0 || i < count; ++i)
    {
        if (i > 0 && !Pause(options.interval))
        {
            break;
        }
        int field[5] = {0, 0, 0, 0, 0};
        double value = 0.0;
        if (ZELPReadValue(&field[0], &field[1], &field[2], &field[3], &field[4], &value) != 0)
        {
            Error("reading %lld failed: no valid reply from the device", i + 1);
            ++failures;
            continue;
        }
        const int decimals = field[0] == 3 || field[0] == 4 ? 2 : 3;
        if (options.json)
        {
            std::printf("{\"field1\":%d,\"field2\":%d,\"field3\":%d,\"field4\":%d,\"field5\":%d,"
                        "\"value\":%.*f}\n",
                        field[0], field[1], field[2], field[3], field[4], decimals, value);
        }
        else
        {
            std::printf("field1=%d field2=%d field3=%d field4=%d field5=%d value=%.*f\n", field[0],
                        field[1], field[2], field[3], field[4], decimals, value);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
        {
            break; // the reader has gone
        }
    }
    return failures == 0 ? kExitOk : kExitDevice;
}

int RunSet(const Command& command, const Options& options)
{
    int params[5] = {0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < options.args.size(); ++i)
    {
        long long value = 0;
        if (!ParseInteger(options.args[i], 0, 255, &value))
        {
            return UsageError(&command,
                              "bad parameter P%zu '%s': give a byte, 0 to 255 or 0x00 to 0xFF",
                              i + 1, options.args[i].c_str());
        }
        params[i] = static_cast<int>(value);
    }
    const int connected = Connect(options);
    if (connected != kExitOk)
    {
        return connected;
    }
    const int result =
        options.args.size() == 5
            ? ZELPUpdateSettingEx(params[0], params[1], params[2], params[3], params[4])
            : ZELPUpdateSetting(params[0], params[1], params[2], params[3]);
    const unsigned char frame[8] = {0,
                                    static_cast<unsigned char>(params[0]),
                                    static_cast<unsigned char>(params[1]),
                                    static_cast<unsigned char>(params[2]),
                                    static_cast<unsigned char>(params[3]),
                                    static_cast<unsigned char>(params[4]),
                                    1,
                                    0};
    if (result == 1)
    {
        Error("the device did not take the setting frame %s within 200 ms",
              Hex(frame, sizeof frame).c_str());
        return kExitDevice;
    }
    if (result != 0)
    {
        Error("only part of the setting frame %s was sent", Hex(frame, sizeof frame).c_str());
        return kExitDevice;
    }
    std::printf("sent %s\n", Hex(frame, sizeof frame).c_str());
    return kExitOk;
}

int RunRaw(const Command& command, const Options& options)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < options.args.size(); ++i)
    {
        std::string bad;
        if (!ParseHexArgument(options.args[i], &bytes, &bad))
        {
            return UsageError(&command,
                              "bad hex byte '%s' in argument %zu '%s': use two hex digits a "
                              "byte, for example 12 55 AA",
                              bad.c_str(), i + 1, options.args[i].c_str());
        }
    }
    if (bytes.size() > kMaxCommand)
    {
        return UsageError(&command, "command too long: %zu bytes, at most %zu", bytes.size(),
                          kMaxCommand);
    }
    const int connected = Connect(options);
    if (connected != kExitOk)
    {
        return connected;
    }
    std::vector<unsigned char> reply(
        static_cast<std::size_t>(options.reply > 0 ? options.reply : 1));
    int length = static_cast<int>(options.reply);
    const int result = ZELPSendCommandEx(bytes.data(), static_cast<int>(bytes.size()),
                                         options.reply > 0 ? reply.data() : nullptr,
                                         options.reply > 0 ? &length : nullptr);
    if (result == 1)
    {
        Error(options.reply > 0 ? "transfer failed: the device did not take the command or sent no "
                                  "reply within 200 ms"
                                : "transfer failed: the device did not take the command within "
                                  "200 ms");
        return kExitDevice;
    }
    if (result == 2 && (options.reply == 0 || length == options.reply))
    {
        Error("only part of the command was sent");
        return kExitDevice;
    }
    if (length < 0 || length > options.reply)
    {
        length = 0;
    }
    if (result == 2)
    {
        Error("the reply has %d bytes (%ld were asked for)", length, options.reply);
    }
    const std::string text = Hex(reply.data(), static_cast<std::size_t>(length));
    if (options.json)
    {
        std::printf("{\"sent\":%s,\"reply\":%s}\n",
                    JsonString(Hex(bytes.data(), bytes.size()).c_str()).c_str(),
                    options.reply > 0 ? JsonString(text.c_str()).c_str() : "null");
    }
    else if (options.reply > 0)
    {
        std::printf("%s\n", text.c_str());
    }
    return kExitOk;
}

// Connection events travel from the library's connection thread to the main
// thread through a pipe; the main thread does all the printing.
struct EventMessage
{
    std::int64_t seconds;
    std::int32_t nanoseconds;
    std::int32_t connected;
    char serial[32];
};
static_assert(sizeof(EventMessage) <= PIPE_BUF, "one event is one atomic pipe write");

int g_eventPipe[2] = {-1, -1};
std::atomic<unsigned> g_nLostEvents{0};

void OnConnection(bool connected)
{
    EventMessage message;
    std::memset(&message, 0, sizeof message);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    message.seconds = now.tv_sec;
    message.nanoseconds = static_cast<std::int32_t>(now.tv_nsec);
    message.connected = connected ? 1 : 0;
    if (connected)
    {
        std::snprintf(message.serial, sizeof message.serial, "%s", ZELPGetSerialNumber());
    }
    // Never block the library's thread: with the pipe full the event is lost
    // and counted.
    if (write(g_eventPipe[1], &message, sizeof message) != static_cast<ssize_t>(sizeof message))
    {
        g_nLostEvents.fetch_add(1);
    }
}

std::string TimeStamp(const EventMessage& message)
{
    const time_t seconds = static_cast<time_t>(message.seconds);
    struct tm local;
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%s", date, message.nanoseconds / 1000000, zone);
    return text;
}

int RunEvents(const Options& options)
{
    if (!MakePipe(g_eventPipe))
    {
        Error("cannot create a pipe: %s", std::strerror(errno));
        return kExitSystem;
    }
    if (!ZELPInit(OnConnection))
    {
        Error("the library could not start its connection thread");
        return kExitSystem;
    }
    if (isatty(STDERR_FILENO))
    {
        std::fprintf(stderr, "zelp: watching %s; stop with Ctrl-C\n", NodeRange(Options()).c_str());
    }
    const long long count = options.count < 0 ? 0 : options.count;
    long long seen = 0;
    unsigned lostReported = 0;
    while (!g_bInterrupted.load() && (count == 0 || seen < count))
    {
        // The third entry asks for nothing: it reports an error or hang-up on
        // stdout, so a closed pipe (`zelp events | head -1`) ends the command
        // at once instead of at the next event.
        pollfd fds[3] = {
            {g_eventPipe[0], POLLIN, 0}, {g_signalPipe[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        if (poll(fds, 3, -1) < 0 && errno != EINTR)
        {
            Error("poll failed: %s", std::strerror(errno));
            return kExitSystem;
        }
        if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[0].revents & POLLIN) == 0)
        {
            return kExitOk; // the reader has gone
        }
        EventMessage message;
        while ((count == 0 || seen < count) && read(g_eventPipe[0], &message, sizeof message) ==
                                                   static_cast<ssize_t>(sizeof message))
        {
            ++seen;
            const std::string stamp = TimeStamp(message);
            message.serial[sizeof message.serial - 1] = '\0';
            if (options.json)
            {
                std::printf("{\"time\":%s,\"event\":\"%s\"", JsonString(stamp.c_str()).c_str(),
                            message.connected ? "connected" : "disconnected");
                if (message.connected)
                {
                    std::printf(",\"serial\":%s", JsonString(message.serial).c_str());
                }
                std::printf("}\n");
            }
            else if (message.connected)
            {
                std::printf("%s connected %s\n", stamp.c_str(), message.serial);
            }
            else
            {
                std::printf("%s disconnected\n", stamp.c_str());
            }
            if (std::fflush(stdout) != 0 || std::ferror(stdout))
            {
                return kExitOk; // the reader has gone
            }
        }
        const unsigned lost = g_nLostEvents.load();
        if (lost != lostReported)
        {
            Error("%u events were lost (output too slow)", lost - lostReported);
            lostReported = lost;
        }
    }
    return kExitOk;
}

std::string VersionText(unsigned version)
{
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (version >> 24) & 0xFF, (version >> 16) & 0xFF,
                  (version >> 8) & 0xFF, version & 0xFF);
    return text;
}

int RunVersion(const Options& options)
{
    const std::string tool = VersionText(ZELP_VERSION);
    const std::string library = VersionText(static_cast<unsigned>(ZELPGetVersion()));
    if (options.json)
    {
        std::printf("{\"zelp\":\"%s\",\"libzelp\":\"%s\"}\n", tool.c_str(), library.c_str());
    }
    else
    {
        std::printf("zelp %s\nlibzelp %s\n", tool.c_str(), library.c_str());
    }
    return kExitOk;
}

int Run(int argc, char** argv)
{
    if (argc < 2)
    {
        return UsageError(nullptr, "missing command");
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help")
    {
        PrintGeneralHelp(stdout);
        return kExitOk;
    }
    if (name == "--version")
    {
        return RunVersion(Options());
    }
    const Command* command = FindCommand(name);
    if (command == nullptr)
    {
        if (!name.empty() && name[0] == '-')
        {
            return UsageError(nullptr, "unknown option '%s' (options follow the command)",
                              name.c_str());
        }
        return UsageError(nullptr, "unknown command '%s'", name.c_str());
    }
    Options options;
    const int parsed = ParseOptions(*command, argc - 2, argv + 2, &options);
    if (parsed != kExitOk)
    {
        return parsed;
    }
    if (options.help)
    {
        PrintCommandHelp(*command, stdout);
        return kExitOk;
    }
    const std::string commandName = command->name;
    if (commandName == "help")
    {
        if (options.args.empty())
        {
            PrintGeneralHelp(stdout);
            return kExitOk;
        }
        const Command* topic = FindCommand(options.args[0]);
        if (topic == nullptr)
        {
            return UsageError(command, "unknown command '%s'", options.args[0].c_str());
        }
        PrintCommandHelp(*topic, stdout);
        return kExitOk;
    }
    if (commandName == "version")
    {
        return RunVersion(options);
    }
    if (!InstallSignalHandlers())
    {
        Error("cannot set up signal handling: %s", std::strerror(errno));
        return kExitSystem;
    }
    if (commandName == "info")
    {
        return RunInfo(options);
    }
    if (commandName == "read")
    {
        return RunRead(options);
    }
    if (commandName == "set")
    {
        return RunSet(*command, options);
    }
    if (commandName == "raw")
    {
        return RunRaw(*command, options);
    }
    return RunEvents(options);
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int code = Run(argc, argv);
    // Every way out ends the connection and joins the library's thread first.
    ZELPFree();
    std::fflush(stdout);
    return code;
}
