// The parts of the zelp tool that its commands share: the command table,
// options, output helpers, signals and connecting.  Each command lives in a
// cmd_<name>.cpp of its own and is listed once in commands.cpp.
#pragma once

#include <zelp.h>

#include <time.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace zelpcli
{

// Exit codes; the help text (help.cpp) lists them too.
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
constexpr int kLastNode = 127; // of the scan; a node given by number may be higher

// Options a command may take (Command::options is a set of these).
enum OptionFlag : unsigned
{
    kOptPort = 1u << 0,
    kOptTimeout = 1u << 1,
    kOptCount = 1u << 2,
    kOptInterval = 1u << 3,
    kOptReply = 1u << 4,
    kOptJson = 1u << 5,
    kOptNoProbe = 1u << 6,
    kOptUsbId = 1u << 7,
    kOptSerial = 1u << 8,
    kOptDaemon = 1u << 9,
    kOptConnect = kOptPort | kOptTimeout | kOptUsbId | kOptSerial,
    // The options that choose the device: with --daemon, zelpd has chosen it.
    kOptDeviceChoice = kOptPort | kOptUsbId | kOptSerial,
};

struct Options
{
    int port = -1;           // -1: every node
    unsigned timeout = 3000; // 0: look once, do not wait
    bool forever = false;    // --timeout forever
    long long count = -1;    // -1: the command's default
    unsigned interval = 1000;
    long reply = 0; // 0: read no reply
    bool json = false;
    bool probe = true; // list: ask free nodes for their identity
    // --usb-id: the list the library's USB filter was set to (set while the
    // options are parsed, so that a malformed list is a usage error).
    std::string usbIds;
    // --serial: the text the library's serial filter was set to (set while
    // the options are parsed, so that a text no device gives is a usage
    // error); "" when not given.
    std::string serial;
    // --daemon[=PATH]: ask zelpd instead of opening the device; the path of
    // its socket, "" to look for it (FindDaemonSocket).
    bool daemon = false;
    std::string daemonPath;
    unsigned given = 0; // the OptionFlag of every option on the command line
    bool help = false;
    std::vector<std::string> args;
};

struct Command;
using RunFunction = int (*)(const Command& command, const Options& options);

struct Command
{
    const char* name;
    const char* synopsis; // after "zelp "
    const char* summary;
    const char* details; // printed by --help after the synopsis
    unsigned options;    // OptionFlag bits
    int minArgs;
    int maxArgs;
    // Talks to the device: SIGINT and SIGTERM are caught first, so that every
    // way out goes through ZELPFree().
    bool device;
    RunFunction run;
    const char* missingArgs; // the message for too few arguments, or null
};

// commands.cpp: every command, in the order of the help text.
extern const Command* const kCommands[];
extern const std::size_t kCommandCount;
const Command* FindCommand(const std::string& name);

// help.cpp
void PrintGeneralHelp(FILE* out);
void PrintCommandHelp(const Command& command, FILE* out);

// errors.cpp.  An error that ends the command: "zelp: " and the message on
// stderr or, with --json (SetJsonErrors), kept for the one JSON object
// FinishErrors() prints on stdout.
void Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An error of several lines: on stderr the first after "zelp: ", the others
// indented below it; in JSON one text, the lines joined by spaces.
void ErrorLines(const std::vector<std::string>& lines);
// An error reported at once also with --json, as its own object whose status
// is `status`, the exit status the command ends with (a failed reading of a
// stream of readings).
void ErrorNow(int status, const std::string& text);
// Not an error: "zelp: " and the message on stderr, also with --json.
void Note(const std::string& text);
// A note of several lines, the others indented below the first.
void NoteLines(const std::vector<std::string>& lines);
// With --json, errors become {"error": TEXT, "status": EXIT_STATUS} on stdout.
void SetJsonErrors(bool on);
// Prints the JSON object of the errors kept, if any, with `status`; returns
// `status`.
int FinishErrors(int status);
// A usage error: the message, the command's synopsis (or the general one for
// a null command) and a pointer to its help.  Returns kExitUsage.
int UsageError(const Command* command, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A command or setting frame, named by `what`, that did not go out: the
// library's result `sent` (1: nothing went out, 2: only part) or the
// disconnection.  Returns kExitDevice.
int NotSentError(const std::string& what, int sent);

// options.cpp
bool ParseInteger(const std::string& text, long long low, long long high, long long* value);
// A port, by the library's rule (ZELPPortFromName): a node number, "any" or
// -1 for every node, a path /dev/ttyACMn or a link to one.  False for text
// that names no port.
bool ParsePort(const std::string& text, int* port);
// Parses the words after the command name.  Returns kExitOk or the exit code
// of a usage error, which it has reported.
int ParseOptions(const Command& command, int argc, char** argv, Options* options);

// output.cpp
bool ParseHexArgument(const std::string& text, std::vector<unsigned char>* bytes, std::string* bad);
std::string Hex(const unsigned char* bytes, std::size_t count);
std::string JsonString(const char* text);
// Flushes stdout; false when the reader has gone (a closed pipe).
bool FlushOutput();

// signals.cpp
bool Interrupted();
int SignalFd(); // readable once SIGINT or SIGTERM has arrived
bool MakePipe(int fds[2]);
bool InstallSignalHandlers();
// Waits up to `milliseconds`; returns false when interrupted by a signal.
bool Pause(unsigned milliseconds);

// serial.cpp
// The serial number the library's filter keeps: --serial, else ZELP_SERIAL.
std::string SerialWanted(const Options& options);
// True when --serial was given and names this device's serial number text.
bool SelectedBySerial(const Options& options, const char* deviceSerial);

// The output of the commands, the same whether the answer came from the
// device or from zelpd.  Each prints one line (or nothing) on stdout;
// those that return bool return FlushOutput().
void PrintIdentity(const char* serial, const MODEL_INFORMATION& model,
                   const HW_INFORMATION& hardware, bool json);  // cmd_info.cpp
bool PrintReading(const int field[5], double value, bool json); // cmd_read.cpp
std::string SettingFrameText(const int params[5]);              // cmd_set.cpp: "00 P1 ... 01 00"
void PrintRaw(const std::vector<unsigned char>& sent, const std::vector<unsigned char>& reply,
              const Options& options); // cmd_raw.cpp
bool PrintEvent(const timespec& when, bool connected, const std::string& serial,
                bool json); // cmd_events.cpp

// daemon_socket.cpp: where a client looks for zelpd.  `given` (--daemon=PATH)
// when not empty, else $ZELP_SOCKET when set and not empty, else the system
// daemon's socket when it exists, else $XDG_RUNTIME_DIR/zelpd.sock (a
// user's own daemon).  `error` says why there is none (no XDG_RUNTIME_DIR).
constexpr const char* kSystemDaemonSocket = "/run/zelp/zelpd.sock";
struct DaemonSocket
{
    std::string path;
    std::string error;
};
DaemonSocket FindDaemonSocket(const std::string& given, const char* zelpSocket,
                              bool systemSocketExists, const char* xdgRuntimeDir);

// daemon_commands.cpp (daemon_off.cpp in a build without nlohmann-json): the
// commands as a client of zelpd, with the same output and exit codes.
int DaemonInfo(const Options& options);
int DaemonRead(const Options& options);
int DaemonSet(const Options& options, const int params[5], std::size_t count);
int DaemonRaw(const Options& options, const std::vector<unsigned char>& bytes);
int DaemonEvents(const Options& options);

// connect.cpp
std::string NodePath(int node);
std::string NodeRange(const Options& options);
// Connects as the options say.  Returns kExitOk or the exit code of the
// failure, which it has reported.  With `notesWhileWaiting` (and always with
// --timeout forever) the wait says on stderr why the device is not there
// each time that changes (WaitingNotes).
int Connect(const Options& options, bool notesWhileWaiting = false);
// True once the library has reported the connection of Connect() ended (it
// looks for the device again by itself).
bool Disconnected();

// Says on stderr why the device is not there yet, "zelp: waiting for the
// device on NODES: REASON", once each time the reason of the library's last
// search pass changes.  Only passes that end after the construction or the
// last Restart() count, so a reason from before a connection is not said
// again after it.
class WaitingNotes
{
  public:
    explicit WaitingNotes(const Options& options);
    // Notes the reason of the last pass if it is new.
    void Update();
    // The device was there: the next reason is said even if it is the last one.
    void Restart();

  private:
    const Options& options_;
    int passes_ = 0;           // the last pass looked at
    ZELP_SEARCH_DETAILS seen_; // what the last pass that was said saw (nPasses 0)
    std::string said_;
};

// reason.cpp: the words for why no device is there and who holds a node.
// The command of a process as /proc/PID/comm gives it, "" when unknown.
std::string ProcessCommand(int pid);
// "process 1234 (name)" for a pid that holds a node, "another program" for 0.
std::string HolderName(int pid);
// How a holder of kind `kind` (a ZELP_HOLDER_KIND) holds node `path`: "with
// a lock file LCK..ttyACM0", "in exclusive mode (TIOCEXCL)", ...
std::string HoldText(int kind, const std::string& path);
// " (mode 660, group 'dialout')" for an existing node, else "".
std::string NodeAccessText(const std::string& path);
// "cannot open NODES: permission denied" and what to do about node `first`
// (join its group, log in again, a udev rule).
std::vector<std::string> PermissionLines(const std::string& nodes, const std::string& first);
// What the library's last finished search pass saw.
ZELP_SEARCH_DETAILS LastSearch();
// Why that pass found no device: lines[0] a clause ("" before any pass),
// the others advice.  `aside` for a clause that reads as a remark in
// parentheses after "no device answered ... within N ms".
struct Reason
{
    int exitCode = kExitNoDevice; // kExitPermission for a node this user may not open
    bool aside = false;
    std::vector<std::string> lines = {""};
};
Reason SearchReason(const ZELP_SEARCH_DETAILS& details, const Options& options);

} // namespace zelpcli
