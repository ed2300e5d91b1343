// Option parsing of the zelp tool.  Every option is one row of kOptionSpecs;
// a command takes those whose flag is in its Command::options.
#include "cli.h"

#include <zelp.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zelpcli
{

namespace
{

// 24 * 60 * 60 * 1000. It fits a 32-bit unsigned, so the cast in SetMilliseconds loses nothing.
constexpr unsigned kMaxMilliseconds = 86400000; // one day
constexpr long kMaxReply = 4096;
constexpr long long kMaxCount = 1000000000;

// Stores the option's value; returns kExitOk or the exit code of the usage
// error it has reported.
using SetFunction = int (*)(const Command& command, const std::string& name,
                            const std::string& value, Options* options);

// A row has one of three shapes: takesValue needs a value, as --name=VALUE or as the next word;
// optionalValue allows one only after "="; with neither, a value is an error.
struct OptionSpec
{
    const char* name;
    // One bit, used both against Command::options to see whether the command accepts the option
    // and in Options::given to remember that it was used.
    unsigned flag;
    bool takesValue;
    SetFunction set;
    // Last and with a default, so that the rows of four entries in kOptionSpecs leave it false.
    bool optionalValue = false; // only as --name=VALUE
};

int SetPort(const Command& command, const std::string&, const std::string& value, Options* options)
{
    if (!ParsePort(value, &options->port))
    {
        return UsageError(&command,
                          "bad port '%s': give a node number (decimal), a path /dev/ttyACMn or "
                          "a link to one, or 'any' for every node",
                          value.c_str());
    }
    return kExitOk;
}

// Serves --timeout and --interval and tells them apart by name, which ParseOptions passes without
// any "=VALUE" part. Only --timeout understands "forever".
int SetMilliseconds(const Command& command, const std::string& name, const std::string& value,
                    Options* options)
{
    const bool timeout = name == "--timeout";
    if (timeout && value == "forever")
    {
        options->forever = true;
        return kExitOk;
    }
    long long number = 0;
    if (!ParseInteger(value, 0, kMaxMilliseconds, &number))
    {
        // The + 2 skips the dashes, so "--timeout" is reported as "bad timeout".
        return UsageError(&command, "bad %s '%s': give milliseconds from 0 to %u%s",
                          name.c_str() + 2, value.c_str(), kMaxMilliseconds,
                          timeout ? ", or forever" : "");
    }
    (timeout ? options->timeout : options->interval) = static_cast<unsigned>(number);
    // The last --timeout wins: after "--timeout forever --timeout 500" the wait is 500 ms, which
    // needs the earlier forever taken back.
    if (timeout)
    {
        options->forever = false;
    }
    return kExitOk;
}

int SetCount(const Command& command, const std::string&, const std::string& value, Options* options)
{
    long long number = 0;
    if (!ParseInteger(value, 0, kMaxCount, &number))
    {
        return UsageError(&command, "bad count '%s': give a number from 0 to %lld", value.c_str(),
                          kMaxCount);
    }
    options->count = number;
    return kExitOk;
}

int SetJson(const Command&, const std::string&, const std::string&, Options* options)
{
    options->json = true;
    return kExitOk;
}

int SetNoProbe(const Command&, const std::string&, const std::string&, Options* options)
{
    options->probe = false;
    return kExitOk;
}

// The library checks the list: a malformed one leaves its filter as it was.
int SetUsbIds(const Command& command, const std::string&, const std::string& value,
              Options* options)
{
    // The filter is handed to the library while the line is still being parsed, so it is in place
    // before the command runs.
    if (!ZELPSetUsbFilter(value.c_str()))
    {
        return UsageError(&command,
                          "bad USB id list '%s': give vendor:product pairs of four hex digits "
                          "each, separated by commas without spaces (at most 64), for example "
                          "1209:0001,1209:0002; '' for no filter",
                          value.c_str());
    }
    // The copy lets FilterSource quote the list in an error message; the filtering itself does not
    // use it.
    options->usbIds = value;
    return kExitOk;
}

// The library checks the text: one that no device gives leaves its filter as
// it was.
int SetSerial(const Command& command, const std::string&, const std::string& value,
              Options* options)
{
    if (!ZELPSetSerialFilter(value.c_str()))
    {
        return UsageError(&command,
                          "bad serial number '%s': give the text 'zelp list' or 'zelp info' "
                          "shows for the device, for example TAV0517-220042; '' for any device",
                          value.c_str());
    }
    options->serial = value;
    return kExitOk;
}

// A bare --daemon and "--daemon=" both arrive with an empty value, so the stored path is empty in
// both cases.
int SetDaemon(const Command&, const std::string&, const std::string& value, Options* options)
{
    options->daemon = true;
    options->daemonPath = value;
    return kExitOk;
}

int SetReply(const Command& command, const std::string&, const std::string& value, Options* options)
{
    long long number = 0;
    if (!ParseInteger(value, 1, kMaxReply, &number))
    {
        return UsageError(&command, "bad reply length '%s': give bytes from 1 to %ld",
                          value.c_str(), kMaxReply);
    }
    options->reply = static_cast<long>(number);
    return kExitOk;
}

// FindOption compares whole names, so abbreviations are unknown options. -h and --help have no row
// because ParseOptions accepts them for every command.
const OptionSpec kOptionSpecs[] = {
    {"--port", kOptPort, true, SetPort},
    {"--timeout", kOptTimeout, true, SetMilliseconds},
    {"--count", kOptCount, true, SetCount},
    {"--interval", kOptInterval, true, SetMilliseconds},
    {"--reply", kOptReply, true, SetReply},
    {"--json", kOptJson, false, SetJson},
    {"--no-probe", kOptNoProbe, false, SetNoProbe},
    {"--usb-id", kOptUsbId, true, SetUsbIds},
    {"--serial", kOptSerial, true, SetSerial},
    {"--daemon", kOptDaemon, false, SetDaemon, true},
};

const OptionSpec* FindOption(const std::string& name)
{
    for (const OptionSpec& spec : kOptionSpecs)
    {
        if (name == spec.name)
        {
            return &spec;
        }
    }
    return nullptr;
}

// Lets a negative number such as "-5" through as an argument instead of an unknown option. Only
// the first digit is looked at, so "-5x" counts as an argument too.
bool LooksLikeNumber(const std::string& text)
{
    return text.size() > 1 && text[0] == '-' && text[1] >= '0' && text[1] <= '9';
}

} // namespace

// Reads a whole string as decimal or 0x hex, with low and high both allowed. "0x1F" gives 31, and
// "010" gives 10 because a leading zero does not mean octal. On failure *value is left alone.
bool ParseInteger(const std::string& text, long long low, long long high, long long* value)
{
    const char* begin = text.c_str();
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        begin += 2;
        base = 16;
    }
    // strtoll would itself skip leading blanks and accept a sign, so these are refused first. A
    // minus is allowed in decimal but not after the prefix: "0x-5" fails.
    if (*begin == '\0' || std::isspace(static_cast<unsigned char>(*begin)) || *begin == '+' ||
        (base == 16 && *begin == '-'))
    {
        return false;
    }
    // strtoll reports overflow only through errno and does not reset it on success, so an old
    // error would make a good number look bad.
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(begin, &end, base);
    // A non-zero *end means trailing text, as in "12ms".
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
    {
        return false;
    }
    *value = parsed;
    return true;
}

bool ParsePort(const std::string& text, int* port)
{
    // -1 is a valid result and stands for every node; only values below it mean that the name was
    // not understood.
    const int parsed = ZELPPortFromName(text.c_str());
    if (parsed < -1)
    {
        return false;
    }
    *port = parsed;
    return true;
}

// Goes through the words from left to right and stops at the first error, which is already
// reported when its exit code is returned. Checks that need the whole line, such as clashing
// options and the number of arguments, come after the loop. On an error *options may be partly
// filled.
int ParseOptions(const Command& command, int argc, char** argv, Options* options)
{
    // With --json anywhere on the line, even a usage error before it is JSON.
    for (int i = 0; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    {
        // The command's flag is tested too: a command without JSON output rejects --json, and that
        // error stays plain text.
        if ((command.options & kOptJson) != 0 && std::strcmp(argv[i], "--json") == 0)
        {
            SetJsonErrors(true);
        }
    }
    bool positionalOnly = false;
    for (int i = 0; i < argc; ++i)
    {
        std::string word = argv[i];
        // The length test makes an empty word and a lone "-" arguments. Numbers are sorted out
        // here, before the option lookup could refuse them.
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
        // Does not return at once, so a bad option later on the line is still reported.
        if (word == "-h" || word == "--help")
        {
            options->help = true;
            continue;
        }
        std::string name = word;
        std::string value;
        bool hasValue = false;
        // Splits at the first "=", so the value may hold more of them: "--serial=A=B" gives the
        // name --serial and the value "A=B".
        const std::size_t equals = word.find('=');
        if (equals != std::string::npos)
        {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
            hasValue = true;
        }
        const OptionSpec* spec = FindOption(name);
        if (spec == nullptr)
        {
            return UsageError(&command, "unknown option '%s'", name.c_str());
        }
        if ((command.options & spec->flag) == 0)
        {
            return UsageError(&command, "option %s does not apply to '%s'", name.c_str(),
                              command.name);
        }
        if (!spec->takesValue && !spec->optionalValue && hasValue)
        {
            return UsageError(&command, "option %s takes no value", name.c_str());
        }
        if (spec->takesValue && !hasValue)
        {
            if (i + 1 >= argc)
            {
                return UsageError(&command, "option %s needs a value", name.c_str());
            }
            // The next word is taken as it is, even with a leading dash, which is what makes
            // "--port -1" work. Advancing i keeps the loop from reading it again as a word of its
            // own.
            value = argv[++i];
        }
        const int set = spec->set(command, name, value, options);
        if (set != kExitOk)
        {
            return set;
        }
        options->given |= spec->flag;
    }
    // Help skips the checks below, so "zelp set --help" is not answered with a missing argument.
    if (options->help)
    {
        return kExitOk;
    }
    // Tested after the loop so that the clash is found whichever of the two options comes first.
    if (options->daemon && (options->given & kOptDeviceChoice) != 0)
    {
        for (const OptionSpec& spec : kOptionSpecs)
        {
            // Finds a row that is both a device choice and given, to name it in the message. With
            // several given, the first in table order is named, not the first on the line.
            if ((spec.flag & kOptDeviceChoice & options->given) != 0)
            {
                return UsageError(&command,
                                  "option %s does not apply with --daemon: zelpd chooses the "
                                  "device (its own --port, --serial and --usb-id)",
                                  spec.name);
            }
        }
    }
    const int count = static_cast<int>(options->args.size());
    if (count < command.minArgs)
    {
        if (command.missingArgs != nullptr)
        {
            return UsageError(&command, "missing argument: %s", command.missingArgs);
        }
        return UsageError(&command, "missing argument: '%s' needs %d parameters, got %d",
                          command.name, command.minArgs, count);
    }
    if (count > command.maxArgs)
    {
        // maxArgs is also the index of the first surplus argument: with a limit of 1 and the
        // arguments a, b and c, the message names b.
        return UsageError(&command, "extra argument '%s'", options->args[command.maxArgs].c_str());
    }
    return kExitOk;
}

} // namespace zelpcli
