// The zelp command-line tool, run as a separate program against virtual
// devices: what it prints, what reaches the device and its exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <atomic>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "cli_emulator.h"
#include "two_devices.h"
#include "zelpvdev/device.h"
#include "zelpvdev/port.h"
#include "zelpvdev/testing.h"

#ifndef ZELP_CLI_PATH
#error "ZELP_CLI_PATH must name the built zelp program"
#endif
#ifndef ZELP_VDEV_PATH
#error "ZELP_VDEV_PATH must name the built zelp-vdev program"
#endif

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zelpvdev::Bytes;

// Exit codes the tool documents in its help.
constexpr int kExitOk = 0;
// The device was there, but a reading or command failed. A read run also ends with this code when
// some readings failed and later ones succeeded again.
constexpr int kExitDevice = 1;
constexpr int kExitUsage = 2;
// Covers every way of not finding the device in time: no node, a node that gives no answer, one
// held by another process, the wrong serial number, or a USB filter that keeps all nodes off.
constexpr int kExitNoDevice = 3;
// Wins over kExitNoDevice when one search meets a silent, a busy and an unopenable node.
constexpr int kExitPermission = 4;
// 128 plus SIGINT's number 2, as shells report it. The tests expect it when Ctrl-C ends the first
// wait for a device; read and events that have already connected end with 0.
constexpr int kExitInterrupted = 130;

// Used both as user id and as group id when a run gives up root.
constexpr uid_t kNobody = 65534;

// Why the built program cannot run here, or "" when it can.
std::string CannotRunReason()
{
    // kEmulator is a list of words ended by a null pointer that is put in front of the program's
    // own command line. An empty list in a cross build means that nothing can run the target's
    // binary.
    if (kCrossCompiling && kEmulator[0] == nullptr)
    {
        return "cross build without CMAKE_CROSSCOMPILING_EMULATOR: the zelp program cannot run "
               "on this machine";
    }
    return "";
}

// Has to be a macro: GTEST_SKIP returns from the function it stands in, so it must be written
// directly in a test body or a SetUp. When a SetUp skips, a derived SetUp still goes on and has to
// ask IsSkipped itself.
#define REQUIRE_RUNNABLE_CLI()                                                                     \
    do                                                                                             \
    {                                                                                              \
        const std::string reason = CannotRunReason();                                              \
        if (!reason.empty())                                                                       \
            GTEST_SKIP() << reason;                                                                \
    } while (0)

// What a run left behind. Process fills the two texts while it reads the pipes, and Wait adds the
// rest.
struct Result
{
    int exitCode = -1; // -1 when the program ended by a signal or was killed
    // Stays 0 when the program exited by itself, so exitCode and signal together tell an exit from
    // a death by signal.
    int signal = 0;
    // Set when Wait gave up on the program and killed it; out and err then hold what had been read
    // until that moment.
    bool timedOut = false;
    std::string out;
    std::string err;
    // Counted from the construction of Process to the end of Wait, so it includes whatever the
    // test did in between.
    double seconds = 0;
};

// Lets an assertion end with "<< r", so that a failure shows the whole run and not just the one
// value that differed.
std::ostream& operator<<(std::ostream& os, const Result& r)
{
    return os << "exit " << r.exitCode << " signal " << r.signal << (r.timedOut ? " TIMED OUT" : "")
              << "\n--- stdout ---\n"
              << r.out << "--- stderr ---\n"
              << r.err;
}

// Who runs the program.
enum class As
{
    kSelf,
    kNobody, // the user nobody (needs the machine's root)
    // No power over files whatever their mode: nobody for the machine's
    // root, else a new user namespace that maps no user, where the nodes'
    // owner is a stranger.
    kStranger,
};

// The first line of uid_map reads "0 0 4294967295" only where every user id maps to itself. A
// namespace that maps a single user has a count of 1 there and gives false, as does a map that
// cannot be read. The answer says nothing about being root, so a caller that needs root checks
// geteuid as well.
bool InitialUserNamespace()
{
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    return inside == "0" && outside == "0" && count == "4294967295";
}

// One run of the zelp program with its stdout and stderr captured.
class Process
{
  public:
    // Starts the program at once; the other methods then read its pipes. All strings and the
    // argument list are built before fork, because the virtual devices run threads in this process
    // and a child forked from a threaded process may not allocate memory.
    explicit Process(const std::vector<std::string>& args, As as = As::kSelf,
                     const char* program = ZELP_CLI_PATH)
        : start_(Clock::now())
    {
        // Turns kStranger into one of two means: in the machine's own user namespace the child
        // becomes nobody, elsewhere it makes a new namespace, since one that maps a single user
        // has no nobody to change to.
        const bool becomeNobody =
            as == As::kNobody || (as == As::kStranger && InitialUserNamespace());
        const bool newUserNamespace = as == As::kStranger && !becomeNobody;
        std::vector<std::string> words;
        for (const char* const* word = kEmulator; *word != nullptr; ++word)
        {
            words.push_back(*word);
        }
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        // These pointers go into the strings of `words`, so `words` must not change from here
        // until execv. The closing null pointer is the end mark that execv needs.
        std::vector<char*> argv;
        for (std::string& word : words)
        {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);

        int out[2];
        int err[2];
        // Close-on-exec keeps the pipe ends out of other programs started meanwhile; an inherited
        // write end would hold back the end of file that Wait relies on. If a pipe cannot be made,
        // pid_ and both descriptors stay -1 and Wait returns a result with exit code -1.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0)
        {
            // Only async-signal-safe calls from here on.
            const int null = open("/dev/null", O_RDONLY);
            // The program gets an empty stdin and cannot take input meant for the test. The
            // descriptors that dup2 makes lack the close-on-exec flag, so 0, 1 and 2 survive execv
            // while the originals are closed.
            dup2(null, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // The order matters: groups and group id have to change first, because after setuid
            // the process no longer has the right to change them.
            if (becomeNobody &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
            {
                static const char message[] = "cannot become nobody\n";
                [[maybe_unused]] ssize_t n = write(2, message, sizeof message - 1);
                // 126 here and 127 below lie outside the codes the tool documents, so a failed
                // set-up cannot pass for an answer of the tool. The probe runs with "version" turn
                // it into a skipped test.
                _exit(126);
            }
            // A process may enter a new user namespace only while it has a single thread, which
            // holds for a freshly forked child. No user map is written afterwards, so the program
            // keeps no privileges over files that belong to the namespace outside.
            if (newUserNamespace && unshare(CLONE_NEWUSER) != 0)
            {
                static const char message[] = "cannot make a user namespace\n";
                [[maybe_unused]] ssize_t n = write(2, message, sizeof message - 1);
                _exit(126);
            }
            // Returns only on failure; the lines after it never run once the program has started.
            execv(argv[0], argv.data());
            static const char message[] = "exec failed\n";
            [[maybe_unused]] ssize_t n = write(2, message, sizeof message - 1);
            _exit(127);
        }
        // The parent must give up its copies of the write ends. While one is open, read never
        // reports the end of file, and Wait would run into its time-out after the program has
        // ended.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
        if (pid_ < 0)
        {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
        }
    }

    // Needed when an ASSERT leaves the test before Wait: without it the program would run on and
    // keep its node open for the tests that follow. waitpid after the kill also keeps it from
    // staying behind as a zombie.
    ~Process()
    {
        if (pid_ > 0 && !reaped_)
        {
            kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        CloseFd(out_);
        CloseFd(err_);
    }

    // A copy would kill the same process and close the same descriptors a second time.
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Reads output until stdout holds `text` at `from` or later, or `timeout`
    // has passed.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout,
                       std::size_t from = 0)
    {
        const auto end = Clock::now() + timeout;
        // Looks at the text collected so far before it reads more, so output that an earlier call
        // took in counts too. A test that waits for a second occurrence passes the earlier
        // out().size() as `from`. The result is also false when both pipes are closed and the text
        // never came.
        while (result_.out.find(text, from) == std::string::npos)
        {
            if (!Pump(end))
            {
                return false;
            }
        }
        return true;
    }

    // Reads output until stderr holds `text`, or `timeout` has passed.
    bool WaitForError(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        // The search begins at the start of stderr each time, so it can only wait for a message
        // that has not been printed before.
        while (result_.err.find(text) == std::string::npos)
        {
            if (!Pump(end))
            {
                return false;
            }
        }
        return true;
    }

    // Does nothing once the process has been reaped: its pid may by then belong to another
    // process.
    void Signal(int sig)
    {
        if (pid_ > 0 && !reaped_)
        {
            kill(pid_, sig);
        }
    }

    // Reads all output and waits for the end; kills the program after
    // `timeout`.
    Result Wait(std::chrono::milliseconds timeout = 60s)
    {
        const auto end = Clock::now() + timeout;
        // Reads both pipes to their end before it waits for the process. The other way round, a
        // program that filled a pipe would block in write while the test blocked in waitpid. A
        // stdout closed by CloseStdout counts as finished.
        while (out_ >= 0 || err_ >= 0)
        {
            if (!Pump(end))
            {
                // The kill makes the waitpid below return, and the output so far stays in the
                // result. Tests use this in messages: "<< process.Wait(1s)" shows what a stuck
                // program had printed.
                result_.timedOut = true;
                kill(pid_, SIGKILL);
                break;
            }
        }
        int status = 0;
        // A process can be reaped only once. A second Wait skips this part and returns the stored
        // exit code with a new duration.
        if (pid_ > 0 && !reaped_ && waitpid(pid_, &status, 0) == pid_)
        {
            reaped_ = true;
            if (WIFEXITED(status))
            {
                result_.exitCode = WEXITSTATUS(status);
            }
            else if (WIFSIGNALED(status))
            {
                result_.signal = WTERMSIG(status);
            }
        }
        result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
        return result_;
    }

    // Grows with each wait. Tests take its size before an action and wait for new output from that
    // position.
    const std::string& out() const { return result_.out; }

    // Closes our end of the program's stdout, as `| head -1` does.
    void CloseStdout() { CloseFd(out_); }

  private:
    // Takes the descriptor by reference and sets it to -1, so closing twice does no harm and the
    // loops see that the pipe is finished.
    static void CloseFd(int& fd)
    {
        if (fd >= 0)
        {
            close(fd);
            fd = -1;
        }
    }

    // One round of reading; false once `end` has passed or no pipe is open.
    bool Pump(Clock::time_point end)
    {
        // The remaining time is cut to whole milliseconds, so less than one millisecond counts as
        // no time left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || (out_ < 0 && err_ < 0))
        {
            return false;
        }
        // poll skips an entry whose descriptor is negative and clears its revents, so a closed
        // pipe can stay in the array.
        pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
        // A signal that interrupts poll is no failure: true sends the caller round again, and the
        // time left is worked out anew. When poll runs out of time both revents are zero, nothing
        // is read, and the next round returns false.
        if (poll(fds, 2, static_cast<int>(left.count())) < 0)
        {
            return errno == EINTR;
        }
        char buffer[4096];
        int* fd[2] = {&out_, &err_};
        std::string* text[2] = {&result_.out, &result_.err};
        for (int i = 0; i < 2; ++i)
        {
            // When the program has closed its end and no data is left, poll may report POLLHUP
            // without POLLIN. The read must happen then too, since its result 0 is what closes our
            // end.
            if (*fd[i] >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                const ssize_t n = read(*fd[i], buffer, sizeof buffer);
                if (n > 0)
                {
                    text[i]->append(buffer, static_cast<std::size_t>(n));
                }
                else if (n == 0 || errno != EINTR)
                {
                    // End of file and every error but EINTR finish this pipe; left open after a
                    // lasting error, it would keep Wait going until the time-out.
                    CloseFd(*fd[i]);
                }
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int out_ = -1;
    int err_ = -1;
    Clock::time_point start_;
    Result result_;
};

// Runs the tool to its end with Wait's default limit of 60 seconds. Tests that have to act while
// the tool runs use Process directly.
Result Zelp(const std::vector<std::string>& args, As as = As::kSelf)
{
    Process process(args, as);
    return process.Wait();
}

// For trace messages only: words that contain spaces are not quoted.
std::string Join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
    {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A process's command as /proc gives it: the emulator's under a cross
// emulator.
std::string ProcessCommand(pid_t pid)
{
    // The kernel cuts this name to 15 characters, so a test must compare with what is read here
    // and not with the program's file name. If the process is gone the name is empty.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// "process N (name)", as the tool names a holder.
std::string ProcessText(pid_t pid)
{
    return "process " + std::to_string(pid) + " (" + ProcessCommand(pid) + ")";
}

// Why a run of the program failed, on one line: a skip reason is read up to
// its first line break.
std::string OneLine(const Result& r)
{
    // Without a line break find returns npos, and substr then takes the whole text.
    const std::string first = r.err.substr(0, r.err.find('\n'));
    return (first.empty() ? "no message" : first) + ", exit " + std::to_string(r.exitCode);
}

// stderr without the notes a command prints while it waits ("zelp: waiting
// for the device ..." and the indented lines below one): they come when a
// search pass ends before the time-out, which a short time-out leaves to
// chance.
std::string WithoutWaitingNotes(const std::string& err)
{
    std::string kept;
    // Carried from line to line: a line that starts with "zelp: " decides anew whether a note
    // begins, any other line shares the fate of the one before. So "zelp: waiting for the device
    // ...", an indented line and "zelp: no device answered ..." leave only the last one.
    bool inNote = false;
    // Takes whole lines only; text after the last line break is dropped.
    for (std::size_t begin = 0, end; (end = err.find('\n', begin)) != std::string::npos;
         begin = end + 1)
    {
        const std::string line = err.substr(begin, end - begin + 1);
        if (line.rfind("zelp: ", 0) == 0)
        {
            inNote = line.rfind("zelp: waiting for the device", 0) == 0;
        }
        if (!inNote)
        {
            kept += line;
        }
    }
    return kept;
}

// ---------------------------------------------------------------------------
// Without a device: usage errors, help and version.  None of these opens a
// device node, so they run anywhere.

struct UsageCase
{
    std::vector<std::string> args;
    std::string message; // expected on stderr
};

TEST(ZelpUsage, ErrorsNameTheFaultShowUsageAndExitWith2)
{
    REQUIRE_RUNNABLE_CLI();
    // A message need only occur somewhere in stderr, so some cases give the full line and others
    // just the part that names the fault. The refused values sit next to accepted ones: parameter
    // 256 is one above the range and the path /dev/ttyACM01 has a leading zero.
    const UsageCase cases[] = {
        {{}, "zelp: missing command"},
        {{"frobnicate"}, "zelp: unknown command 'frobnicate'"},
        {{"--port", "3", "info"}, "unknown option '--port' (options follow the command)"},
        {{"raw", "12", "ZZ"}, "bad hex byte 'ZZ' in argument 2"},
        {{"raw", "12", "123"}, "bad hex byte '123'"},
        {{"raw", "12:5G"}, "bad hex byte '5G'"},
        {{"raw", "0x"}, "bad hex byte '0x'"},
        {{"raw"}, "missing argument: the command bytes in hex"},
        {{"raw", "12", "--reply", "0"}, "bad reply length '0'"},
        {{"set", "1", "2", "3"}, "missing argument: 'set' needs 4 parameters, got 3"},
        {{"set", "1", "2", "3", "4", "5", "6"}, "extra argument '6'"},
        {{"set", "1", "2", "3", "256"}, "bad parameter P4 '256'"},
        {{"set", "-1", "2", "3", "4"}, "bad parameter P1 '-1'"},
        {{"info", "extra"}, "extra argument 'extra'"},
        {{"info", "--port", "x"}, "bad port 'x'"},
        {{"info", "--port", "0x1F"}, "bad port '0x1F'"},
        {{"info", "--port", "-2"}, "bad port '-2'"},
        {{"info", "--port", "/dev/ttyUSB0"}, "bad port '/dev/ttyUSB0'"},
        {{"info", "--port", "/dev/ttyACM01"}, "bad port '/dev/ttyACM01'"},
        {{"list", "--port", "1"}, "option --port does not apply to 'list'"},
        {{"list", "--no-probe=1"}, "option --no-probe takes no value"},
        {{"info", "--no-probe"}, "option --no-probe does not apply to 'info'"},
        {{"info", "--timeout", "-5"}, "bad timeout '-5'"},
        {{"info", "--timeout", "never"}, "bad timeout 'never'"},
        {{"read", "--interval", "forever"}, "bad interval 'forever'"},
        {{"info", "--bogus"}, "unknown option '--bogus'"},
        {{"read", "--count"}, "option --count needs a value"},
        {{"read", "--reply", "4"}, "option --reply does not apply to 'read'"},
        {{"set", "1", "2", "3", "4", "--json"}, "option --json does not apply to 'set'"},
        {{"version", "--port", "1"}, "option --port does not apply to 'version'"},
        {{"info", "--serial", "tav0517-220042"}, "bad serial number 'tav0517-220042'"},
        {{"list", "--serial", "0001"}, "bad serial number '0001'"},
        {{"events", "--serial"}, "option --serial needs a value"},
        {{"version", "--serial", "TAV0517-220042"}, "option --serial does not apply to 'version'"},
        {{"info", "--usb-id", "1209:1"}, "bad USB id list '1209:1'"},
        {{"list", "--usb-id", "1209:0001,"}, "bad USB id list '1209:0001,'"},
        {{"events", "--usb-id=1209:0001, 1209:0002"}, "bad USB id list '1209:0001, 1209:0002'"},
        {{"read", "--usb-id", "12g9:0001"}, "bad USB id list '12g9:0001'"},
        {{"read", "--usb-id"}, "option --usb-id needs a value"},
        {{"version", "--usb-id", "1209:0001"}, "option --usb-id does not apply to 'version'"},
        {{"help", "bogus"}, "unknown command 'bogus'"},
    };
    for (const UsageCase& c : cases)
    {
        SCOPED_TRACE("zelp " + Join(c.args));
        const Result r = Zelp(c.args);
        EXPECT_EQ(r.exitCode, kExitUsage) << r;
        EXPECT_TRUE(Contains(r.err, c.message)) << r;
        EXPECT_TRUE(Contains(r.err, "usage: zelp")) << r;
        // The usage text that follows an error belongs on stderr; a script reading stdout gets
        // nothing.
        EXPECT_EQ(r.out, "") << r;
    }
}

TEST(ZelpUsage, HelpForEveryCommand)
{
    REQUIRE_RUNNABLE_CLI();
    const char* commands[] = {"info", "read", "set", "raw", "events", "list", "version", "help"};
    // The first element spells out its type so that the loop's list has an element type; the
    // braces after it are converted to the same one.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}})
    {
        SCOPED_TRACE("zelp " + Join(args));
        const Result r = Zelp(args);
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        EXPECT_TRUE(Contains(r.out, "usage: zelp COMMAND")) << r;
        for (const char* command : commands)
        {
            // The two leading spaces and the one after it match the command's entry in the list,
            // not the same word in running text.
            EXPECT_TRUE(Contains(r.out, std::string("  ") + command + " ")) << command << "\n" << r;
        }
        // Code 5 must be explained as well, though no test here brings it about.
        for (const char* code : {"  0 ", "  1 ", "  2 ", "  3 ", "  4 ", "  5 ", "  130 "})
        {
            EXPECT_TRUE(Contains(r.out, code)) << "exit code" << code << "\n" << r;
        }
    }
    for (const char* command : commands)
    {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"help", command}, {command, "--help"}, {command, "-h"}})
        {
            SCOPED_TRACE("zelp " + Join(args));
            const Result r = Zelp(args);
            EXPECT_EQ(r.exitCode, kExitOk) << r;
            // rfind with position 0 can match only at the very start, so this means "begins with".
            EXPECT_EQ(r.out.rfind(std::string("usage: zelp ") + command, 0), 0u) << r;
            EXPECT_EQ(r.err, "") << r;
        }
    }
    // --help wins over a faulty rest of the line.
    const Result r = Zelp({"raw", "ZZ", "--help"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
}

TEST(ZelpUsage, VersionOfToolAndLibrary)
{
    REQUIRE_RUNNABLE_CLI();
    for (const char* word : {"version", "--version"})
    {
        const Result r = Zelp({word});
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        // The whole output is compared, so a new version number of the tool or of the library has
        // to be entered here and in the JSON text below.
        EXPECT_EQ(r.out, "zelp 1.0.1.1\nlibzelp 1.0.1.1\n") << r;
    }
    const Result r = Zelp({"version", "--json"});
    EXPECT_EQ(r.out, "{\"zelp\":\"1.0.1.1\",\"libzelp\":\"1.0.1.1\"}\n") << r;
}

// zelp-vdev's command line is checked before it makes a private /dev: a bad
// one is a usage error (2) with one line of usage, never the help text.
TEST(ZelpVdevUsage, BadCommandLinesExitWith2AndOneLineOfUsage)
{
    REQUIRE_RUNNABLE_CLI();
    const std::string usage = "usage: zelp-vdev [OPTIONS] -- CMD [ARGS...]";
    {
        // No arguments at all: the usage line comes first, with no message before it, and is the
        // only line.
        Process process({}, As::kSelf, ZELP_VDEV_PATH);
        const Result r = process.Wait();
        EXPECT_EQ(r.exitCode, kExitUsage) << r;
        EXPECT_EQ(r.err.rfind(usage, 0), 0u) << r;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r;
        EXPECT_EQ(r.out, "") << r;
    }
    const UsageCase cases[] = {
        {{"--node", "128", "--", "true"}, "zelp-vdev: bad node number '128': give 0 to 127"},
        {{"-n", "-1", "--", "true"}, "zelp-vdev: bad node number '-1'"},
        {{"--foreign", "3,200", "--", "true"}, "zelp-vdev: bad node number '200' in --foreign"},
        {{"--fault", "nonsense", "--", "true"}, "zelp-vdev: unknown fault 'nonsense'"},
        {{"--node", "2", "-f", "2", "--", "true"}, "node 2 is both the device and a foreign"},
        {{"--node", "3"}, "zelp-vdev: no command given"},
        {{"--bogus", "--", "true"}, "--bogus"},
    };
    for (const UsageCase& c : cases)
    {
        SCOPED_TRACE("zelp-vdev " + Join(c.args));
        Process process(c.args, As::kSelf, ZELP_VDEV_PATH);
        const Result r = process.Wait();
        EXPECT_EQ(r.exitCode, kExitUsage) << r;
        EXPECT_TRUE(Contains(r.err, c.message)) << r;
        // The line break in front means that the usage starts a line of its own after the message.
        EXPECT_TRUE(Contains(r.err, "\n" + usage)) << r;
        EXPECT_FALSE(Contains(r.err, "SIGUSR1")) << "the help text instead of the usage line\n"
                                                 << r;
    }
}

// ---------------------------------------------------------------------------
// Against a virtual device at /dev/ttyACM0.

class ZelpDevice : public zelpvdev::PrivateDevTest
{
  protected:
    // A skip or failure in the base class only ends the base's SetUp, so it has to be asked for
    // here. A skipped fixture leaves port_ null; every derived SetUp must therefore ask IsSkipped
    // before it touches port_ or device().
    void SetUp() override
    {
        zelpvdev::PrivateDevTest::SetUp();
        if (IsSkipped())
        {
            return;
        }
        REQUIRE_RUNNABLE_CLI();
        port_ = std::make_unique<zelpvdev::VirtualPort>(0);
    }

    zelpvdev::Device& device() { return port_->device(); }

    // Waits until the device has received `bytes` in total: the program may
    // end before the device thread has read the last request.
    Bytes ReceivedAtLeast(std::size_t bytes)
    {
        // The result is not checked here. If the bytes do not come within 10 seconds, the caller's
        // comparison fails and shows what did arrive.
        device().waitForReceived(bytes, 10s);
        return device().log().receivedConcat();
    }

    // A pointer, so that the node is made only after the checks for skipping, and so that
    // ZelpStalledDevice can swap it for a fresh one between cases.
    std::unique_ptr<zelpvdev::VirtualPort> port_;
};

TEST_F(ZelpDevice, InfoPrintsIdentity)
{
    // Given without --port, so the tool has to find the device by its own search; the JSON run
    // below names node 0. The printed numbers follow from bytes 8 to 15: 0x11 is chModel4=17, 0x16
    // is nModel6=22 and 00 2A is nModel5=42.
    const Result r = Zelp({"info"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_EQ(r.out,
              "serial    TAV0517-220042\n"
              "model     chModel1=A chModel2=V chModel3=5 chModel4=17 nModel5=42 nModel6=22\n"
              "hardware  nHW1=1 nHW2=2 nHW3=3\n")
        << r;
    EXPECT_EQ(r.err, "") << r;

    const Result json = Zelp({"info", "--port", "0", "--json"});
    EXPECT_EQ(json.exitCode, kExitOk) << json;
    EXPECT_EQ(json.out, "{\"serial\":\"TAV0517-220042\",\"model\":{\"chModel1\":\"A\","
                        "\"chModel2\":\"V\",\"chModel3\":5,\"chModel4\":17,\"nModel5\":42,"
                        "\"nModel6\":22},\"hardware\":{\"nHW1\":1,\"nHW2\":2,\"nHW3\":3}}\n")
        << json;
}

TEST_F(ZelpDevice, InfoPrintsTheFieldsOfAnotherIdentity)
{
    // Byte 8 of 0xC8 reads back with the sign of the target's plain char.
    Bytes block = zelpvdev::defaultIdentityBlock();
    // Bytes 8 to 15. 0x7B = 123 becomes nModel6, FF FF = 65535 nModel5, 0x0C = 12 nHW3, and FE 00
    // become nHW1 = 254 and nHW2 = 0.
    const Bytes fields = {0xC8, 0x09, 0x7B, 0xFF, 0xFF, 0x0C, 0xFE, 0x00};
    std::copy(fields.begin(), fields.end(), block.begin() + 8);
    device().setIdentity(block);
    // Gives -56 where plain char is signed and 200 where it is not, so the expected text starts
    // with TAV-5609 or TAV20009. Both the test and the tool must be built for the same target for
    // this to agree.
    const int model3 = static_cast<int>(static_cast<char>(0xC8));
    const std::string m3 = std::to_string(model3);

    const Result r = Zelp({"info", "--port", "0"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_EQ(r.out, "serial    TAV" + m3 + "09-12365535\n" +
                         "model     chModel1=A chModel2=V chModel3=" + m3 +
                         " chModel4=9 nModel5=65535 nModel6=123\n" +
                         "hardware  nHW1=254 nHW2=0 nHW3=12\n")
        << r;
}

struct ReadCase
{
    // Names the case in the trace of a failure.
    const char* name;
    Bytes reply;
    std::string line;
};

TEST_F(ZelpDevice, ReadPrintsFieldsAndScaledValue)
{
    // Built by hand, so that each printed field can be traced to a byte: 1 to 5 are the fields,
    // and 25 and 26 hold the value. Byte 3 stays zero and must print as field3=0.
    Bytes hundredths(27, 0);
    // The value a reading's first byte must have here; the next test puts 0x15 in its place and
    // expects the reading to fail.
    hundredths[0] = 0x14;
    hundredths[1] = 3;
    hundredths[2] = 7;
    hundredths[4] = 1;
    hundredths[5] = 255;
    // The high byte comes first: 0x3039 is 12345, printed as 123.45 or 12.345 depending on field
    // 1.
    hundredths[25] = 0x30;
    hundredths[26] = 0x39;
    Bytes thousandths = hundredths;
    // Only field 1 differs from the other reply, so the change of scale can come from nothing
    // else.
    thousandths[1] = 1;
    const ReadCase cases[] = {
        {"default reply", zelpvdev::defaultReadingReply(),
         "field1=1 field2=2 field3=3 field4=4 field5=5 value=4.660"},
        {"field 1 = 3: hundredths", hundredths,
         "field1=3 field2=7 field3=0 field4=1 field5=255 value=123.45"},
        {"field 1 = 1: thousandths", thousandths,
         "field1=1 field2=7 field3=0 field4=1 field5=255 value=12.345"},
    };
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        device().setReadingReply(c.reply);
        // Without this the request count at the end of the loop would include the readings of the
        // cases before.
        device().clearLog();
        const Result r = Zelp({"read", "--count", "2", "--interval", "50"});
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        EXPECT_EQ(r.out, c.line + "\n" + c.line + "\n") << r;
        EXPECT_EQ(r.err, "") << r;
        // Exactly one request for each printed line: the tool must not ask twice for a reading.
        EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Reading), 2u);
    }
}

TEST_F(ZelpDevice, ReadReportsFailedReadingsAndExitsWith1)
{
    Bytes foreign = zelpvdev::defaultReadingReply();
    // Everything else is the usual reply, so it is the first byte alone that makes the tool reject
    // it.
    foreign[0] = 0x15;
    device().setReadingReply(foreign);
    const Result r = Zelp({"read", "--count", "2", "--interval", "0"});
    // A failed reading does not stop the run: the second one is still made and reported, and the
    // exit code tells of the failures at the end.
    EXPECT_EQ(r.exitCode, kExitDevice) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_TRUE(Contains(r.err, "zelp: reading 1 failed")) << r;
    EXPECT_TRUE(Contains(r.err, "zelp: reading 2 failed")) << r;
}

TEST_F(ZelpDevice, ReadUntilInterrupted)
{
    Process process({"read", "--count", "0", "--interval", "20", "--json"});
    // The end of one object and the start of the next prove that the stream goes on after its
    // first line. The tool writes to a pipe here, so it has to flush its output for this to arrive
    // in time.
    ASSERT_TRUE(process.WaitForOutput("}\n{", 20s)) << process.Wait(1s);
    process.Signal(SIGINT);
    const Result r = process.Wait(20s);
    // With --count 0 a signal is the regular way to end the run, so it counts as success and not
    // as 130.
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_TRUE(Contains(r.out, "{\"field1\":1,\"field2\":2,\"field3\":3,\"field4\":4,"
                                "\"field5\":5,\"value\":4.660}\n"))
        << r;
}

// SIGINT that comes while a reading waits for its reply ends the run as well,
// with no failed reading.
TEST_F(ZelpDevice, ReadInterruptedDuringAnExchangeEndsWithoutAFailure)
{
    Process process({"read", "--count", "0", "--interval", "20"});
    ASSERT_TRUE(process.WaitForOutput("value=4.660\n", 20s)) << process.Wait(1s);
    // From here on every reply is held back, which opens a window of 150 ms in which the signal is
    // sure to meet a reading under way.
    device().setReplyShape(zelpvdev::ReplyShape{std::chrono::milliseconds(150), 0, {}});
    // Counted after the delay is set, so the next request that adds to the count is one whose
    // reply is delayed.
    const std::size_t asked = device().requestCount(zelpvdev::RequestKind::Reading);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Waits for the next request to arrive. After 10 seconds the test goes on all the same, so a
    // program that asks for nothing more cannot hang it here.
    while (device().requestCount(zelpvdev::RequestKind::Reading) == asked &&
           std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    process.Signal(SIGINT); // the reply is 150 ms away
    const Result r = process.Wait(20s);
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    // The reading that the signal cut short must not be reported as a failed one, nor turn the
    // exit code into 1.
    EXPECT_FALSE(Contains(r.err, "failed")) << r;
}

TEST_F(ZelpDevice, ClosedOutputEndsStreamingCommands)
{
    // The two commands meet the closed pipe differently: read soon writes another line and gets an
    // error, while events has nothing to write as long as the device stays connected and has to
    // notice by other means.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"read", "--count", "0", "--interval", "20"}, {"events"}})
    {
        SCOPED_TRACE("zelp " + Join(args));
        Process process(args);
        ASSERT_TRUE(process.WaitForOutput("\n", 20s)) << process.Wait(1s);
        process.CloseStdout();
        // Neither killed by SIGPIPE nor left waiting for the next line.
        const Result r = process.Wait(30s);
        // A death by SIGPIPE would leave the exit code at -1, and a hang would end in SIGKILL
        // after 30 seconds, so this one check catches both.
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        EXPECT_EQ(r.err, "") << r;
    }
}

struct SetCase
{
    std::vector<std::string> args;
    Bytes frame;
};

TEST_F(ZelpDevice, SetSendsTheExactFrame)
{
    // Each frame is 00, the parameters P1 to P5, then 01 00, with P5 sent as 00 when only four are
    // given. Decimal and hex may be mixed: 0xFF and 255 both go out as FF, and 0x2c as 2C.
    const SetCase cases[] = {
        {{"set", "1", "2", "3", "4"}, {0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00}},
        {{"set", "1", "2", "3", "4", "5"}, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x00}},
        {{"set", "0xFF", "0", "255", "0x2c", "--port", "0"},
         {0x00, 0xFF, 0x00, 0xFF, 0x2C, 0x00, 0x01, 0x00}},
    };
    for (const SetCase& c : cases)
    {
        SCOPED_TRACE("zelp " + Join(c.args));
        device().clearLog();
        const Result r = Zelp(c.args);
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        EXPECT_EQ(r.out, "sent " + zelpvdev::toHex(c.frame) + "\n") << r;
        // The identity request of the connection, then the frame and nothing else.
        Bytes expected = zelpvdev::identityRequest();
        expected.insert(expected.end(), c.frame.begin(), c.frame.end());
        // Compared as hex text, so that a failure shows the bytes in readable form. One extra or
        // missing byte fails the test.
        EXPECT_EQ(zelpvdev::toHex(ReceivedAtLeast(expected.size())), zelpvdev::toHex(expected));
        EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Setting), 1u);
    }
}

TEST_F(ZelpDevice, RawSendsBytesAndPrintsReply)
{
    // Sent as a raw command, these bytes fetch the identity block. All 64 bytes have to come back,
    // since the empty stderr rules out the note about a short reply.
    const Result r = Zelp({"raw", "12", "55", "AA", "00", "00", "--reply", "64"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_EQ(r.out, zelpvdev::toHex(zelpvdev::defaultIdentityBlock()) + "\n") << r;
    EXPECT_EQ(r.err, "") << r;

    // Answers only when the device gets exactly 77 01 as one request, so a command that was
    // changed or split up on the way would go without its reply.
    device().setRawHandler(
        [](const Bytes& request) {
            return request == Bytes{0x77, 0x01} ? Bytes{0xCA, 0xFE} : Bytes{};
        });
    device().clearLog();
    // One argument may hold several bytes; the command is sent as given.
    const Result joined = Zelp({"raw", "0x77:1", "--reply=2", "--json"});
    EXPECT_EQ(joined.exitCode, kExitOk) << joined;
    EXPECT_EQ(joined.out, "{\"sent\":\"77 01\",\"reply\":\"CA FE\"}\n") << joined;
    Bytes expected = zelpvdev::identityRequest();
    expected.insert(expected.end(), {0x77, 0x01});
    // The raw bytes follow the identity request of the connection directly; nothing is added
    // around them.
    EXPECT_EQ(zelpvdev::toHex(ReceivedAtLeast(expected.size())), zelpvdev::toHex(expected));

    // A shorter reply than asked for is printed and noted.
    const Result shorter = Zelp({"raw", "77", "01", "--reply", "4"});
    EXPECT_EQ(shorter.exitCode, kExitOk) << shorter;
    // The two bytes that came are still printed and the run succeeds; only the note on stderr
    // tells that four were asked for.
    EXPECT_EQ(shorter.out, "CA FE\n") << shorter;
    EXPECT_TRUE(Contains(shorter.err, "zelp: short reply: 2 of 4 bytes\n")) << shorter;
}

TEST_F(ZelpDevice, RawWithoutReplyPrintsNothingAndNoReplyFails)
{
    const Result sent = Zelp({"raw", "43"});
    EXPECT_EQ(sent.exitCode, kExitOk) << sent;
    EXPECT_EQ(sent.out, "") << sent;
    EXPECT_EQ(sent.err, "") << sent;
    // The program may be gone before the device thread has read the byte, so the count below is
    // taken only after identity request and byte have arrived.
    ReceivedAtLeast(zelpvdev::identityRequest().size() + 1);
    EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::DeviceControl), 1u);

    // The device gives no answer to a raw command by default.
    const Result silent = Zelp({"raw", "77", "--reply", "4"});
    EXPECT_EQ(silent.exitCode, kExitDevice) << silent;
    EXPECT_EQ(silent.out, "") << silent;
    // Only with --reply does silence count as an error. The message says that the command did go
    // out, unlike the "no room" message of a stalled device.
    EXPECT_EQ(silent.err, "zelp: no reply: the command went out, no reply came within 200 ms\n")
        << silent;
}

struct JsonErrorCase
{
    std::vector<std::string> args;
    // Expected twice: as the program's exit code and, already written into `out`, as the object's
    // "status".
    int status;
    std::string out;
};

// With --json an error is one JSON object on stdout, with the exit status;
// stderr stays empty.
TEST_F(ZelpDevice, JsonErrorsAreOneObjectOnStdoutWithTheExitStatus)
{
    // Shared by two cases that differ only in where --json stands. The tool has to honour the
    // option even when the faulty argument comes first on the line.
    const std::string badPort = "bad port 'x': give a node number (decimal), a path /dev/ttyACMn "
                                "or a link to one, or 'any' for every node";
    const JsonErrorCase cases[] = {
        {{"info", "--json", "--port", "x"},
         kExitUsage,
         "{\"error\":\"" + badPort + "\",\"status\":2}\n"},
        {{"info", "--port", "x", "--json"},
         kExitUsage,
         "{\"error\":\"" + badPort + "\",\"status\":2}\n"},
        {{"raw", "12", "--json", "--reply", "x"},
         kExitUsage,
         "{\"error\":\"bad reply length 'x': give bytes from 1 to 4096\",\"status\":2}\n"},
        {{"info", "--port", "3", "--timeout", "0", "--json"},
         kExitNoDevice,
         "{\"error\":\"no device answered on /dev/ttyACM3 within 0 ms (the node does not "
         "exist)\",\"status\":3}\n"},
        {{"raw", "77", "--reply", "4", "--json"},
         kExitDevice,
         "{\"error\":\"no reply: the command went out, no reply came within 200 ms\","
         "\"status\":1}\n"},
    };
    for (const JsonErrorCase& c : cases)
    {
        SCOPED_TRACE("zelp " + Join(c.args));
        const Result r = Zelp(c.args);
        EXPECT_EQ(r.exitCode, c.status) << r;
        EXPECT_EQ(r.out, c.out) << r;
        EXPECT_EQ(r.err, "") << r;
    }

    // A stream of readings gives each failed reading as its own object.
    Bytes foreign = zelpvdev::defaultReadingReply();
    foreign[0] = 0x15;
    device().setReadingReply(foreign);
    const Result r = Zelp({"read", "--count", "2", "--interval", "0", "--json"});
    EXPECT_EQ(r.exitCode, kExitDevice) << r;
    // Each failure is a complete object on its own line, so a reader can handle the stream line by
    // line without waiting for the end.
    EXPECT_EQ(r.out, "{\"error\":\"reading 1 failed: no valid reply from the device\","
                     "\"status\":1}\n"
                     "{\"error\":\"reading 2 failed: no valid reply from the device\","
                     "\"status\":1}\n")
        << r;
    EXPECT_EQ(r.err, "") << r;
}

// Right after it has answered the identity request the device stops reading
// and its input is filled up, so the command that follows finds no room.
class ZelpStalledDevice : public ZelpDevice
{
  protected:
    // Also stops after a fatal failure in the base class, since Stall needs the port that the base
    // creates.
    void SetUp() override
    {
        ZelpDevice::SetUp();
        if (IsSkipped() || HasFatalFailure())
        {
            return;
        }
        Stall();
    }

    // Runs before the members are destroyed: the interceptor captures this fixture and must be
    // gone from the device by then.
    void TearDown() override { Release(); }

    // A new device for each case: the old one's input is full.
    void Replace()
    {
        // The order counts: the device has to let go of the interceptor before it is destroyed,
        // and the old node must be gone before another with the same number is made.
        Release();
        port_.reset(); // its node goes with it
        port_ = std::make_unique<zelpvdev::VirtualPort>(0);
        Stall();
    }

  private:
    void Stall()
    {
        device().setInterceptor(
            [this](const Bytes& request) -> std::optional<Bytes>
            {
                if (request == zelpvdev::identityRequest())
                {
                    // Reading stops first, otherwise the device would empty the buffer while Fill
                    // is filling it. Both happen before the identity answer is given, so the
                    // program connects normally and finds the node full at its very next write.
                    device().setReading(false);
                    Fill();
                }
                return std::nullopt; // the usual identity answer
            });
    }

    // May be called at any time and more than once: port_ can be null and fd_ can be -1. Reading
    // is turned on again only after the interceptor is gone, so that no identity request starts
    // another Fill.
    void Release()
    {
        if (port_)
        {
            device().setInterceptor(nullptr);
            device().setReading(true);
        }
        if (fd_ >= 0)
        {
            close(fd_);
            fd_ = -1;
        }
    }

    // Runs on the device thread, inside the identity exchange: it writes to
    // the node the program has open until the node takes no more.
    void Fill()
    {
        // Opens the same side of the pty as the program, so what is written here takes up the
        // program's room. Without O_NONBLOCK the last write would block the device thread for
        // good, and O_NOCTTY keeps the pty from becoming this process's controlling terminal.
        fd_ = open(port_->slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0)
        {
            return;
        }
        std::vector<unsigned char> chunk(4096, 0x55);
        // The limit of 64 MiB ends the loop even on a system where the pty keeps taking data.
        for (std::size_t total = 0; total < (64u << 20);)
        {
            const ssize_t n = write(fd_, chunk.data(), chunk.size());
            if (n > 0)
            {
                total += static_cast<std::size_t>(n);
                continue;
            }
            pollfd p{fd_, POLLOUT, 0};
            // A refused write alone does not prove that the pty is full, because the kernel may
            // still be moving data along. It counts as full once poll has waited 100 ms without
            // finding room.
            if (errno != EAGAIN || poll(&p, 1, 100) == 0)
            {
                break;
            }
        }
        // poll calls a pty full while it still takes a few bytes.
        const unsigned char byte = 0x55;
        // Adds single bytes until one is refused, at most 1 MiB of them, so that not even a short
        // command finds space.
        for (int i = 0; i < (1 << 20) && write(fd_, &byte, 1) == 1; ++i)
        {
        }
    }

    // Opened by Fill on the device thread and closed by Release, which the test's own thread
    // calls.
    int fd_ = -1;
};

TEST_F(ZelpStalledDevice, NoRoomSaysTheCommandDidNotGoOut)
{
    const UsageCase cases[] = {
        {{"set", "1", "2", "3", "4"},
         "zelp: no room: the setting frame 00 01 02 03 04 00 01 00 did not go out within 200 ms"},
        {{"raw", "77", "01", "--reply", "4"},
         "zelp: no room: the command did not go out within 200 ms"},
    };
    for (const UsageCase& c : cases)
    {
        SCOPED_TRACE("zelp " + Join(c.args));
        // Every case needs a node whose input is empty until the identity exchange; the one filled
        // for the case before could not even take the identity request.
        Replace();
        const Result r = Zelp(c.args);
        EXPECT_EQ(r.exitCode, kExitDevice) << r;
        // The message must say that nothing went out. "No reply" would mean that the device may
        // have carried out the command.
        EXPECT_TRUE(Contains(r.err, c.message)) << r;
        EXPECT_EQ(r.out, "") << r;
    }
}

TEST_F(ZelpDevice, ReadSaysDisconnectedAndGoesOnAfterTheReplug)
{
    Process process({"read", "--count", "0", "--interval", "50"});
    // One good reading first, so that the failures afterwards come from the unplugging and not
    // from a slow start.
    ASSERT_TRUE(process.WaitForOutput(" value=", 20s)) << process.Wait(1s);
    port_->unplug();
    // The presence monitor notices within a few seconds; generous for emulation.
    ASSERT_TRUE(process.WaitForError(" failed: disconnected (waiting for the device)\n", 60s))
        << process.Wait(1s);
    // A reading fails every 50 ms meanwhile; why the device is not there is
    // said once.
    const std::string why = "zelp: waiting for the device on /dev/ttyACM0 to /dev/ttyACM127: no "
                            "/dev/ttyACM node exists\n";
    ASSERT_TRUE(process.WaitForError(why, 30s)) << process.Wait(1s);
    // Marks the end of the output so far, so that the wait after the replug needs a new reading
    // and cannot be met by one from before.
    const std::size_t seen = process.out().size();
    port_->plug();
    ASSERT_TRUE(process.WaitForOutput(" value=", 60s, seen)) << process.Wait(1s);
    process.Signal(SIGINT);
    const Result r = process.Wait(30s);
    // The run recovered and was ended by Ctrl-C, yet the failed readings in between decide the
    // exit code.
    EXPECT_EQ(r.exitCode, kExitDevice) << "readings failed on the way\n" << r;
    std::size_t notes = 0;
    // Stepping one character past each hit finds the next one. The count shows that the reason was
    // given once in spite of many failed readings.
    for (std::size_t at = 0; (at = r.err.find("zelp: waiting", at)) != std::string::npos; ++at)
    {
        ++notes;
    }
    EXPECT_EQ(notes, 1u) << r;
}

// ---------------------------------------------------------------------------
// No device, a foreign device, a node that may not be opened.

struct NoDeviceCase
{
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

TEST(ZelpNoDevice, ExitsWith3AfterTheTimeOut)
{
    ZELPVDEV_REQUIRE_PRIVATE_DEV();
    REQUIRE_RUNNABLE_CLI();
    // A foreign device at node 1 opens but never answers.
    zelpvdev::VirtualPort foreign(1);
    foreign.device().setForeign(true);
    // The scan reports nodes 0 to 127 only; node 200 lies above it and is looked at because it is
    // named. The texts also tell a node that does not exist from one that opened but stayed
    // silent.
    const NoDeviceCase cases[] = {
        {"missing node",
         {"info", "--port", "3", "--timeout", "500"},
         "zelp: no device answered on /dev/ttyACM3 within 500 ms (the node does not exist)\n"},
        {"foreign node",
         {"read", "--port", "/dev/ttyACM1", "--timeout", "500"},
         "zelp: no device answered on /dev/ttyACM1 within 500 ms (1 node opened but did not "
         "answer)\n"},
        {"scan",
         {"set", "1", "2", "3", "4", "--timeout", "500"},
         "zelp: no device answered on /dev/ttyACM0 to /dev/ttyACM127 within 500 ms (1 node "
         "opened but did not answer)\n"},
        {"node above the scan",
         {"info", "--port", "/dev/ttyACM200", "--timeout", "500"},
         "zelp: no device answered on /dev/ttyACM200 within 500 ms (the node does not exist)\n"},
    };
    for (const NoDeviceCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Result r = Zelp(c.args);
        EXPECT_EQ(r.exitCode, kExitNoDevice) << r;
        // How many search passes fit into 500 ms varies, and so does whether a waiting note is
        // printed; the notes are taken out before the comparison.
        EXPECT_EQ(WithoutWaitingNotes(r.err), c.message) << r;
        EXPECT_EQ(r.out, "") << r;
        // Slightly below the 500 ms asked for, to leave room for differences in how the two
        // programs measure time.
        EXPECT_GE(r.seconds, 0.45) << "gave up before the time-out";
    }
    // Shows that the silent node was really asked for its identity and not merely opened.
    EXPECT_GE(foreign.device().requestCount(zelpvdev::RequestKind::Identity), 1u);

    // A time-out of 0 does not wait, but still looks once.
    foreign.device().clearLog();
    const Result once = Zelp({"info", "--port", "1", "--timeout", "0"});
    EXPECT_EQ(once.exitCode, kExitNoDevice) << once;
    EXPECT_EQ(once.err, "zelp: no device answered on /dev/ttyACM1 within 0 ms (1 node opened but "
                        "did not answer)\n")
        << once;
    // Exactly one request: with no time to wait there is one search pass and no second one.
    EXPECT_EQ(foreign.device().requestCount(zelpvdev::RequestKind::Identity), 1u);
}

TEST(ZelpNoDevice, CtrlCEndsTheWaitForTheDeviceWith130)
{
    ZELPVDEV_REQUIRE_PRIVATE_DEV();
    REQUIRE_RUNNABLE_CLI();
    // Only a node that never answers: every command waits for the device.
    zelpvdev::VirtualPort foreign(1);
    foreign.device().setForeign(true);
    const std::vector<std::string> commands[] = {{"info"},
                                                 {"read", "--count", "3"},
                                                 {"set", "1", "2", "3", "4"},
                                                 {"raw", "12"},
                                                 {"info", "--json"}};
    // Taken by value, because each command gets the time-out options added.
    for (std::vector<std::string> args : commands)
    {
        // Has to be read before the insertion, which puts other words at the end of the list.
        const bool json = args.back() == "--json";
        args.insert(args.end(), {"--timeout", "forever"});
        SCOPED_TRACE("zelp " + Join(args));
        // The wait below counts bytes received in total; those left over from the command before
        // would end it too early.
        foreign.device().clearLog();
        Process process(args);
        // The program is looking once its identity request has arrived.
        ASSERT_TRUE(foreign.device().waitForReceived(zelpvdev::identityRequest().size(), 30s))
            << process.Wait(1s);
        process.Signal(SIGINT);
        const Result r = process.Wait(60s);
        EXPECT_EQ(r.exitCode, kExitInterrupted) << r;
        // The word goes to one stream only: plain text to stderr, or with --json an object to
        // stdout with stderr empty.
        EXPECT_EQ(r.err, json ? "" : "zelp: interrupted\n") << r;
        EXPECT_EQ(r.out, json ? "{\"error\":\"interrupted\",\"status\":130}\n" : "") << r;
    }
}

// Ctrl-C ends the wait for a device at once, wherever the library's search
// is: in the pause after a pass whose nodes all answered wrongly, or in the
// probe of nodes that never answer.
TEST(ZelpNoDevice, CtrlCEndsTheWaitWellWithinASecond)
{
    ZELPVDEV_REQUIRE_PRIVATE_DEV();
    REQUIRE_RUNNABLE_CLI();
    // The factor stretches the limit for slow runs, such as those under an emulator.
    const auto bound = std::chrono::milliseconds(400 * ZELP_TEST_TIME_FACTOR);
    Bytes wrong = zelpvdev::defaultIdentityBlock();
    // Spoils a byte in front of the fields at 8 to 15. The answer still comes promptly and in full
    // length, but the tool must not take it for its device.
    wrong[6] = 'X';
    for (const bool silent : {false, true})
    {
        SCOPED_TRACE(silent ? "while probing silent nodes" : "in the pause between passes");
        std::vector<std::unique_ptr<zelpvdev::VirtualPort>> nodes;
        // Several nodes, so that in the silent case more probes are still to come after the first.
        // The program has to drop those as well to end within the limit.
        for (int node = 0; node < 3; ++node)
        {
            nodes.push_back(std::make_unique<zelpvdev::VirtualPort>(node));
            if (silent)
            {
                nodes.back()->device().setForeign(true);
            }
            else
            {
                nodes.back()->device().setIdentity(wrong);
            }
        }
        Process process({"read", "--timeout", "forever"});
        // Silent: the first node's probe is under way.  Wrong answers: the
        // last node has answered, so the pass is over and the pause begun.
        zelpvdev::Device& asked = (silent ? nodes.front() : nodes.back())->device();
        ASSERT_TRUE(asked.waitForReceived(zelpvdev::identityRequest().size(), 30s))
            << process.Wait(1s);
        // Taken before the signal, so the measured time covers its delivery and the program's
        // whole shutdown.
        const auto start = Clock::now();
        process.Signal(SIGINT);
        const Result r = process.Wait(30s);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        EXPECT_EQ(r.exitCode, kExitInterrupted) << r;
        EXPECT_LT(took.count(), bound.count()) << "Ctrl-C took " << took.count() << " ms\n" << r;
    }
}

TEST_F(ZelpDevice, NodeThatMayNotBeOpenedNamesNodeAndGroup)
{
    // Both conditions are needed: root inside a user namespace has user id 0 as well, but cannot
    // become a user that the namespace does not map.
    if (geteuid() != 0 || !InitialUserNamespace())
    {
        GTEST_SKIP() << "needs the machine's root to run the program as another user (a user "
                        "namespace maps one user only)";
    }
    // "version" needs no device, so a failure here is due to the surroundings, such as a build
    // folder that nobody may not enter, and leads to a skip instead of a false alarm.
    const Result probe = Zelp({"version"}, As::kNobody);
    if (probe.exitCode != kExitOk)
    {
        GTEST_SKIP() << "the user nobody cannot run the built program here (" << OneLine(probe)
                     << "; is the build tree readable by others?)";
    }
    // The node is a link to the pty behind it, and the pty's owner and mode are what open checks.
    const std::string slave = port_->slavePath();
    ASSERT_FALSE(slave.empty());

    // Owned by root, group root, mode 0620: only root may use it.
    ASSERT_EQ(chown(slave.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(slave.c_str(), 0620), 0);
    Result r = Zelp({"info", "--timeout", "500"}, As::kNobody);
    EXPECT_EQ(r.exitCode, kExitPermission) << r;
    EXPECT_EQ(r.out, "") << r;
    EXPECT_TRUE(Contains(r.err, "zelp: cannot open /dev/ttyACM0: permission denied\n")) << r;
    // The tool shows the mode and the group as they are. Mode 620 gives the group no read access,
    // so joining it would not be enough.
    EXPECT_TRUE(Contains(r.err, "mode 620 and group 'root'")) << r;

    // A group with read and write access: the advice is to join it.
    const group* dialout = getgrnam("dialout");
    // Copied out at once, because getgrgid below may reuse the storage that getgrnam's result
    // points into. Without a group of that name, group number 20 is used.
    const gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
    const group* entry = getgrgid(gid);
    // A group id without an entry is shown as its number, and the expected texts below follow
    // that.
    const std::string name = entry != nullptr ? entry->gr_name : std::to_string(gid);
    ASSERT_EQ(chown(slave.c_str(), 0, gid), 0);
    ASSERT_EQ(chmod(slave.c_str(), 0660), 0);
    r = Zelp({"read", "--port", "0", "--timeout", "500"}, As::kNobody);
    EXPECT_EQ(r.exitCode, kExitPermission) << r;
    EXPECT_TRUE(Contains(r.err, "zelp: cannot open /dev/ttyACM0: permission denied\n")) << r;
    EXPECT_TRUE(Contains(r.err, "/dev/ttyACM0 belongs to group '" + name + "'")) << r;
    EXPECT_TRUE(Contains(r.err, "usermod -aG " + name)) << r;
    EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Identity), 0u)
        << "nothing reaches a device that may not be opened";
}

// ---------------------------------------------------------------------------
// events

TEST_F(ZelpDevice, EventsReportConnectionAndDisconnectionUntilInterrupted)
{
    // One full output line: date and time with milliseconds, the offset from UTC, then the event.
    // The line break is part of the pattern, so the lines are cut below with theirs kept.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} )"
                          R"((connected TAV0517-220042|disconnected)\n)");
    Process process({"events"});
    ASSERT_TRUE(process.WaitForOutput(" connected TAV0517-220042\n", 20s)) << process.Wait(1s);
    port_->unplug();
    // The presence monitor notices within a few seconds; generous for emulation.
    ASSERT_TRUE(process.WaitForOutput(" disconnected\n", 60s)) << process.Wait(1s);
    // The text to wait for next is the same as for the first connection, so the search has to
    // start behind what has been printed already.
    const std::size_t seen = process.out().size();
    port_->plug();
    ASSERT_TRUE(process.WaitForOutput(" connected TAV0517-220042\n", 30s, seen))
        << process.Wait(1s);
    process.Signal(SIGINT);
    const Result r = process.Wait(30s);
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    std::vector<std::string> lines;
    for (std::size_t begin = 0, end; (end = r.out.find('\n', begin)) != std::string::npos;
         begin = end + 1)
    {
        lines.push_back(r.out.substr(begin, end - begin + 1));
    }
    // One line for each change and none besides: the monitor must not repeat an event while
    // nothing changes.
    ASSERT_EQ(lines.size(), 3u) << r;
    for (const std::string& text : lines)
    {
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    }
    EXPECT_TRUE(Contains(lines[0], " connected ")) << r;
    EXPECT_TRUE(Contains(lines[1], " disconnected")) << r;
    EXPECT_TRUE(Contains(lines[2], " connected ")) << r;
}

TEST_F(ZelpDevice, EventsEndWith0OnSigtermAndAfterCount)
{
    {
        Process process({"events", "--json"});
        ASSERT_TRUE(process.WaitForOutput("\"event\":\"connected\"", 20s)) << process.Wait(1s);
        // SIGTERM is a regular end just like SIGINT.
        process.Signal(SIGTERM);
        const Result r = process.Wait(30s);
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        EXPECT_TRUE(Contains(r.out, ",\"event\":\"connected\",\"serial\":\"TAV0517-220042\"}\n"))
            << r;
    }
    // No signal is sent here; the run has to end by itself after its first event.
    const Result r = Zelp({"events", "--count", "1"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_TRUE(Contains(r.out, " connected TAV0517-220042\n")) << r;
}

TEST_F(ZelpDevice, EventsSayWaitingWhileNoDeviceIsThere)
{
    // The node is removed before the program starts, so its first search finds nothing.
    port_->unplug();
    Process process({"events"});
    const std::string waiting =
        "zelp: waiting for the device on /dev/ttyACM0 to /dev/ttyACM127: no /dev/ttyACM node "
        "exists\n";
    ASSERT_TRUE(process.WaitForError(waiting, 30s)) << process.Wait(1s);
    port_->plug();
    ASSERT_TRUE(process.WaitForOutput(" connected TAV0517-220042\n", 30s)) << process.Wait(1s);
    process.Signal(SIGINT);
    const Result r = process.Wait(30s);
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    // The whole of stderr is compared, so the reason may appear only once, however many search
    // passes went by before the device was plugged in.
    EXPECT_EQ(r.err, waiting) << "said once, and only while there was no device\n" << r;
}

// ---------------------------------------------------------------------------
// list, and why a connecting command found no device.

TEST_F(ZelpDevice, PortGivenAsANumberAPathAnAliasOrAny)
{
    // The node is itself a link to a pty: the alias names the node.
    ASSERT_EQ(symlink("ttyACM0", "/dev/zelp0"), 0);
    // All five forms must lead to the device. -1 means the same as "any", while the usage test
    // expects -2 to be refused.
    for (const char* port : {"/dev/ttyACM0", "0", "/dev/zelp0", "any", "-1"})
    {
        const Result r = Zelp({"info", "--port", port});
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        EXPECT_TRUE(Contains(r.out, "serial    TAV0517-220042\n")) << r;
    }
    unlink("/dev/zelp0");
}

// How another process holds a node.
enum class Hold
{
    kFlock,     // flock(LOCK_EX) on its open
    kExclusive, // exclusive mode (TIOCEXCL) on its open
    kOpen,      // an open without any lock
    kNothing,   // opens nothing: a live pid for a lock file
};

// Another process that holds a node until it is killed.
class LockHolder
{
  public:
    // Returns only when the child has reported through the pipe whether it got hold of the node.
    // Otherwise a test could start the tool before the hold is in place.
    explicit LockHolder(const std::string& path, Hold hold = Hold::kFlock)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
        {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        pid_ = fork();
        if (pid_ == 0)
        {
            // Only async-signal-safe calls from here on.
            const int fd =
                hold == Hold::kNothing ? 0 : open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // For kNothing the descriptor is 0 and both lock conditions are passed over, so the
            // child reports success without having opened anything. LOCK_NB turns a lock that is
            // already taken into a failure instead of a wait.
            const bool held = fd >= 0 &&
                              (hold != Hold::kFlock || flock(fd, LOCK_EX | LOCK_NB) == 0) &&
                              (hold != Hold::kExclusive || ioctl(fd, TIOCEXCL) == 0);
            const char ok = held ? '1' : '0';
            [[maybe_unused]] ssize_t n = write(ready[1], &ok, 1);
            // The hold ends when the child's descriptor is closed, so the child has to stay alive
            // until Release kills it.
            for (;;)
            {
                pause();
            }
        }
        // Closed before the read, so that a child which dies early shows as end of file and not as
        // an endless wait.
        close(ready[1]);
        char ok = '0';
        locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
        close(ready[0]);
    }
    ~LockHolder() { Release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    bool locked() const { return locked_; }
    pid_t pid() const { return pid_; }
    // Ends the process, and with it its hold.
    void Release()
    {
        // Can be called again, from the destructor for one. waitpid returns only after the child
        // has ended and its descriptors are closed, so the node is free when this returns.
        if (pid_ > 0)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

// Node 0 the device, 1 a foreign device, 2 held by another process, 3 a node
// of mode 000, the program run with no power over files (in a user namespace
// its user may own the node: mode 000 keeps the owner out too); the other
// nodes are open to everyone.
class ZelpNodes : public ZelpDevice
{
  protected:
    void SetUp() override
    {
        ZelpDevice::SetUp();
        if (IsSkipped())
        {
            return;
        }
        // Tried out before any other node is made. Exit code 126 from a failed change of user or
        // an unreadable build folder ends in a skip here.
        const Result probe = Zelp({"version"}, As::kStranger);
        if (probe.exitCode != kExitOk)
        {
            GTEST_SKIP() << "the program cannot run without root's power over files here ("
                         << OneLine(probe)
                         << "; is the build tree readable by others, may users make namespaces?)";
        }
        foreign_ = std::make_unique<zelpvdev::VirtualPort>(1);
        foreign_->device().setForeign(true);
        busy_ = std::make_unique<zelpvdev::VirtualPort>(2);
        closed_ = std::make_unique<zelpvdev::VirtualPort>(3);
        // A stranger may open these three, so whatever the tool says about them comes from the
        // device or its holder and not from the file mode.
        for (const zelpvdev::VirtualPort* port : {port_.get(), foreign_.get(), busy_.get()})
        {
            ASSERT_EQ(chmod(port->slavePath().c_str(), 0666), 0) << std::strerror(errno);
        }
        // Without any permission bits even the owner is kept out; only a process with power over
        // files could open this node.
        ASSERT_EQ(chmod(closed_->slavePath().c_str(), 0), 0) << std::strerror(errno);
        holder_ = std::make_unique<LockHolder>(busy_->path());
        ASSERT_TRUE(holder_->locked());
    }

    // "process N (name)": the name is the emulator's under a cross emulator.
    std::string HolderProcess() const { return ProcessText(holder_->pid()); }

    std::unique_ptr<zelpvdev::VirtualPort> foreign_;
    std::unique_ptr<zelpvdev::VirtualPort> busy_;
    std::unique_ptr<zelpvdev::VirtualPort> closed_;
    // Declared last and so destroyed first: the holder ends before the node it has open goes away.
    std::unique_ptr<LockHolder> holder_;
};

// Counts the opens of the files it watches (the ptys behind the nodes).
class OpenWatch
{
  public:
    OpenWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { close(fd_); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool Add(const std::string& path) const
    {
        // Watches for opens by any process, this one included. The path has to be the pty itself,
        // where an open through the node ends up.
        return inotify_add_watch(fd_, path.c_str(), IN_OPEN) != -1;
    }
    int Opens() const
    {
        // The records are read in place, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[4096];
        int opens = 0;
        ssize_t n;
        // The descriptor does not block, so read fails once no event is left and ends the loop.
        // Reading takes the events away: each call counts the opens since the one before.
        while ((n = read(fd_, buffer, sizeof buffer)) > 0)
        {
            for (ssize_t at = 0; at < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                // Records differ in size: `len` bytes of name follow each header, and skipping
                // only the header would land inside a name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

  private:
    int fd_;
};

// How the tool names a holder that locks its node with flock.
const std::string kFlock = " with an exclusive lock (flock)";

// Gives the lines without their line breaks; text after the last one is left out.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos;
         begin = end + 1)
    {
        lines.push_back(text.substr(begin, end - begin));
    }
    return lines;
}

TEST_F(ZelpNodes, ListTellsWhatIsOnEachNode)
{
    // Without probing no node is opened.
    OpenWatch watch;
    for (const auto* port : {port_.get(), foreign_.get(), busy_.get(), closed_.get()})
    {
        // The watches are set before the tool runs, as inotify reports nothing that happened
        // earlier.
        ASSERT_TRUE(watch.Add(port->slavePath())) << std::strerror(errno);
    }
    Result r = Zelp({"list", "--no-probe"}, As::kStranger);
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_EQ(watch.Opens(), 0) << "--no-probe opened a node";
    // Stops before the group's name, which depends on the machine; the lines are therefore
    // compared by their start only.
    const std::string noAccess =
        "/dev/ttyACM3   no-access  cannot open: Permission denied (mode 000, group '";
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r;
    EXPECT_EQ(lines[0], "/dev/ttyACM0   not-probed") << r;
    EXPECT_EQ(lines[1], "/dev/ttyACM1   not-probed") << r;
    // The lock and its holder are found without an open, as the count of opens above demands.
    EXPECT_EQ(lines[2], "/dev/ttyACM2   busy       held by " + HolderProcess() + kFlock) << r;
    EXPECT_EQ(lines[3].rfind(noAccess, 0), 0u) << r;
    EXPECT_EQ(device().log().receivedBytes() + foreign_->device().log().receivedBytes(), 0u);

    r = Zelp({"list"}, As::kStranger);
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r;
    EXPECT_EQ(lines[0], "/dev/ttyACM0   device     serial number TAV0517-220042") << r;
    EXPECT_EQ(lines[1], "/dev/ttyACM1   other      no or a wrong answer to the identity "
                        "request: another device")
        << r;
    EXPECT_EQ(lines[2], "/dev/ttyACM2   busy       held by " + HolderProcess() + kFlock) << r;
    EXPECT_EQ(lines[3].rfind(noAccess, 0), 0u) << r;
    // The busy node must not get even the identity request, which could disturb the program that
    // holds it.
    EXPECT_EQ(busy_->device().log().receivedBytes(), 0u) << "a busy node is left alone";
}

TEST_F(ZelpNodes, ListAsJson)
{
    const Result r = Zelp({"list", "--json"}, As::kStranger);
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    // The nodes are ptys and have no USB device behind them: the ids are null and the texts empty,
    // but the keys are always there.
    const std::string usb = "\"vid\":null,\"pid\":null,\"manufacturer\":\"\",\"product\":\"\","
                            "\"serial_number\":\"\"";
    const std::string eacces = std::to_string(EACCES);
    const std::string noHolder = "\"holder_kind\":null,\"holder_pid\":null,\"holder_command\":null";
    // One object on each line between the brackets, with a comma after all but the last. The
    // comparison covers the order of the nodes too, and a new key in the tool's output has to be
    // added here.
    const std::vector<std::string> expected = {
        "[",
        "{\"device\":\"/dev/ttyACM0\",\"port\":0,\"state\":\"device\",\"device_serial\":"
        "\"TAV0517-220042\"," +
            usb + "," + noHolder + ",\"errno\":0,\"error\":\"\"},",
        "{\"device\":\"/dev/ttyACM1\",\"port\":1,\"state\":\"other\",\"device_serial\":\"\"," +
            usb + "," + noHolder + ",\"errno\":0,\"error\":\"\"},",
        "{\"device\":\"/dev/ttyACM2\",\"port\":2,\"state\":\"busy\",\"device_serial\":\"\"," + usb +
            ",\"holder_kind\":\"lock\",\"holder_pid\":" + std::to_string(holder_->pid()) +
            ",\"holder_command\":\"" + ProcessCommand(holder_->pid()) +
            "\",\"errno\":0,\"error\":\"\"},",
        "{\"device\":\"/dev/ttyACM3\",\"port\":3,\"state\":\"no-access\",\"device_serial\":\"\"," +
            usb + "," + noHolder + ",\"errno\":" + eacces + ",\"error\":\"Permission denied\"}",
        "]",
    };
    EXPECT_EQ(Lines(r.out), expected) << r;
}

TEST_F(ZelpNodes, ConnectingCommandsSayWhyNoDeviceAnswered)
{
    const std::string busy = "zelp: no device answered on /dev/ttyACM2 within 500 ms: "
                             "/dev/ttyACM2 is in use by " +
                             HolderProcess() + ", which holds it" + kFlock + "\n";
    const NoDeviceCase cases[] = {
        {"busy node", {"info", "--port", "/dev/ttyACM2", "--timeout", "500"}, busy},
        {"foreign node",
         {"info", "--port", "1", "--timeout", "500"},
         "zelp: no device answered on /dev/ttyACM1 within 500 ms (1 node opened but did not "
         "answer)\n"},
    };
    for (const NoDeviceCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Result r = Zelp(c.args, As::kStranger);
        EXPECT_EQ(r.exitCode, kExitNoDevice) << r;
        // Compared in full: a busy node is explained by its holder, a silent one by the count of
        // nodes that opened.
        EXPECT_EQ(r.err, c.message) << r;
    }

    // With the device gone, the scan meets a foreign, a busy and an
    // unopenable node: the one it may not open is the likeliest reason.  As
    // JSON the same is one object, its lines joined.
    port_->unplug();
    for (const bool json : {false, true})
    {
        SCOPED_TRACE(json ? "--json" : "text");
        std::vector<std::string> args = {"read", "--timeout", "500"};
        if (json)
        {
            args.push_back("--json");
        }
        const Result r = Zelp(args, As::kStranger);
        EXPECT_EQ(r.exitCode, kExitPermission) << r;
        const std::string err = WithoutWaitingNotes(r.err);
        // The stream that must carry the message; the check of the opposite stream below expects
        // it to be empty.
        const std::string& said = json ? r.out : err;
        EXPECT_EQ(said.rfind(json ? "{\"error\":\"cannot open /dev/ttyACM3: permission denied; "
                                    "/dev/ttyACM3 "
                                  : "zelp: cannot open /dev/ttyACM3: permission denied\n"
                                    "zelp: /dev/ttyACM3 ",
                             0),
                  0u)
            << r;
        EXPECT_TRUE(Contains(said, "group '")) << r;
        EXPECT_EQ(json ? err : r.out, "") << r;
        if (json)
        {
            EXPECT_TRUE(Contains(r.out, "\"status\":4}\n")) << r;
            // The two lines of the text form are joined with "; " in JSON, so the only line break
            // is the one that ends the object.
            EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r;
        }
    }
}

// ---------------------------------------------------------------------------
// Two of our devices: A (the default identity) on node 0, B on node 1, each
// with readings of its own.

class ZelpTwoDevices : public ZelpDevice
{
  protected:
    static constexpr const char* kSerialA = e2e::kSerialA;
    static constexpr const char* kSerialB = e2e::kSerialB;

    void SetUp() override
    {
        ZelpDevice::SetUp();
        if (IsSkipped())
        {
            return;
        }
        b_ = std::make_unique<zelpvdev::VirtualPort>(1);
        b_->device().setIdentity(e2e::IdentityB());
        Bytes reading = zelpvdev::defaultReadingReply();
        // Byte 1 is field 1, so B's readings say field1=9 where A's say field1=1, and each line
        // shows which device it came from.
        reading[1] = 9;
        b_->device().setReadingReply(reading);
    }

    std::unique_ptr<zelpvdev::VirtualPort> b_;
};

TEST_F(ZelpTwoDevices, ListMarksTheDeviceThatSerialSelects)
{
    // With list, --serial only marks a device: both are still shown. For the connecting commands
    // it decides which one is used.
    Result r = Zelp({"list", "--serial", kSerialB});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_EQ(Lines(r.out),
              (std::vector<std::string>{
                  "/dev/ttyACM0   device     serial number TAV0517-220042",
                  "/dev/ttyACM1   device     serial number TAV0102-030004, selected by --serial"}))
        << r;
    r = Zelp({"list", "--serial", kSerialB, "--json"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r;
    EXPECT_TRUE(Contains(lines[1], "\"device_serial\":\"TAV0517-220042\",\"selected\":false,"))
        << r;
    EXPECT_TRUE(Contains(lines[2], "\"device_serial\":\"TAV0102-030004\",\"selected\":true,")) << r;
}

TEST_F(ZelpTwoDevices, SerialSelectsTheDeviceAndSaysWhichOthersWereThere)
{
    device().clearLog();
    Result r = Zelp({"info", "--serial", kSerialB});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_TRUE(Contains(r.out, std::string("serial    ") + kSerialB + "\n")) << r;
    r = Zelp({"events", "--serial", kSerialB, "--count", "1"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_TRUE(Contains(r.out, std::string(" connected ") + kSerialB + "\n")) << r;
    // The tool has to ask A who it is in order to pass it over, but nothing may follow that
    // request.
    EXPECT_TRUE(e2e::OnlyIdentityRequests(device()))
        << "device A got more than the identity request";

    // A fixed port must hold the device too.
    r = Zelp({"info", "--port", "0", "--serial", kSerialB, "--timeout", "300"});
    EXPECT_EQ(r.exitCode, kExitNoDevice) << r;
    EXPECT_EQ(r.err, "zelp: no device answered on /dev/ttyACM0 within 300 ms: no device there has "
                     "serial number TAV0102-030004; found TAV0517-220042 on /dev/ttyACM0\n")
        << r;

    // No device has this number, so the search reports every serial number it found, with its
    // node. Neither device may get more than the identity request.
    r = Zelp({"read", "--serial", "TAV0909-090009", "--timeout", "300", "--json"});
    EXPECT_EQ(r.exitCode, kExitNoDevice) << r;
    EXPECT_EQ(r.out, "{\"error\":\"no device answered on /dev/ttyACM0 to /dev/ttyACM127 within "
                     "300 ms: no device there has serial number TAV0909-090009; found "
                     "TAV0517-220042 on /dev/ttyACM0 and TAV0102-030004 on /dev/ttyACM1\","
                     "\"status\":3}\n")
        << r;
    EXPECT_TRUE(e2e::OnlyIdentityRequests(device()));
    EXPECT_TRUE(e2e::OnlyIdentityRequests(b_->device()));
}

// Two programs, each with its own device, read side by side: each gets the
// readings of its own device only, and neither stops the other.
TEST_F(ZelpTwoDevices, TwoReadsBySerialRunSideBySide)
{
    Process readB({"read", "--serial", kSerialB, "--count", "0", "--interval", "20"});
    Process readA({"read", "--serial", kSerialA, "--count", "0", "--interval", "20"});
    const std::string lineA = "field1=1 field2=2 field3=3 field4=4 field5=5 value=4.660\n";
    const std::string lineB = "field1=9 field2=2 field3=3 field4=4 field5=5 value=4.660\n";
    // Three equal lines in a row prove a running stream with no line of the other device in
    // between.
    ASSERT_TRUE(readA.WaitForOutput(lineA + lineA + lineA, 20s)) << readA.Wait(1s);
    ASSERT_TRUE(readB.WaitForOutput(lineB + lineB + lineB, 20s)) << readB.Wait(1s);
    readA.Signal(SIGINT);
    readB.Signal(SIGINT);
    for (Process* process : {&readA, &readB})
    {
        const Result r = process->Wait(20s);
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        // A pass may find the own device's node busy while the other program
        // probes it: a note while waiting, and no error.
        for (const std::string& line : Lines(r.err))
        {
            EXPECT_EQ(line.rfind("zelp: waiting for the device", 0), 0u) << r;
        }
        // Each program's lines are all compared with its own device's reading, so a single
        // mixed-up line fails.
        const std::string& own = process == &readA ? lineA : lineB;
        for (const std::string& line : Lines(r.out))
        {
            EXPECT_EQ(line + "\n", own) << r;
        }
    }
}

// ---------------------------------------------------------------------------
// Other programs' nodes: each line of list as soon as it is known, holders
// named with their kind, the USB filter, and why the device is not there
// while a command waits.

// The device at node 0, and the lock files of the private lock folder
// removed afterwards (never the machine's).
class ZelpNeighbours : public ZelpDevice
{
  protected:
    void TearDown() override
    {
        // Asked on every round, because without the private folders these paths would name the
        // machine's own lock files.
        for (int node = 0; node < 4 && zelpvdev::privateDevAvailable(); ++node)
        {
            unlink(LockFilePath(node).c_str());
        }
        ZelpDevice::TearDown();
    }

    static std::string LockFilePath(int node)
    {
        return "/run/lock/LCK..ttyACM" + std::to_string(node);
    }
};

TEST_F(ZelpNeighbours, ListPrintsEachNodeAsSoonAsItIsKnown)
{
    // Three nodes that never answer behind the device: each probe waits for
    // the identity answer in vain.
    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> silent;
    // The tool goes through the nodes in order, so these come after the device, and node 3 is the
    // last to be asked.
    for (int node = 1; node <= 3; ++node)
    {
        silent.push_back(std::make_unique<zelpvdev::VirtualPort>(node));
        silent.back()->device().setForeign(true);
    }
    Process process({"list"});
    ASSERT_TRUE(process.WaitForOutput("/dev/ttyACM0   device", 30s)) << process.Wait(1s);
    // The last node has received nothing yet although the first line is out. A list that was
    // collected first and printed at the end would have asked it by now.
    EXPECT_EQ(silent.back()->device().log().receivedBytes(), 0u)
        << "the device's line waited for the probes of the silent nodes behind it";
    ASSERT_TRUE(process.WaitForOutput("/dev/ttyACM1   other", 30s)) << process.Wait(1s);
    EXPECT_EQ(silent.back()->device().log().receivedBytes(), 0u)
        << "the first silent node's line waited for the probes after it";
    const Result r = process.Wait(30s);
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    const std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r;
    for (int node = 0; node < 4; ++node)
    {
        EXPECT_EQ(
            lines[static_cast<std::size_t>(node)].rfind(
                "/dev/ttyACM" + std::to_string(node) + (node == 0 ? "   device" : "   other"), 0),
            0u)
            << r;
    }
}

struct HolderCase
{
    const char* name;
    // What the holding process does with the node; for a lock file it opens nothing and only lends
    // its pid.
    Hold hold;
    bool lockFile;          // the holder's pid in LCK..ttyACM1
    const char* state;      // its state in `zelp list`
    std::string listDetail; // after "held by P" or the opener's text
    std::string why;        // the connecting command's reason, after the node
    const char* jsonKind;
};

// Node 1 held in each way another program may hold it: `zelp list` and a
// connecting command name the holder, its process and how it holds the node.
TEST_F(ZelpNeighbours, HoldersAreNamedWithTheirKindAndProcess)
{
    // The first two keep the tool off the node and give "busy". A mere open does not: the tool
    // probes that node, gets no answer, and names the opener as a possible reason.
    const HolderCase cases[] = {
        {"lock file", Hold::kNothing, true, "busy", " with a lock file LCK..ttyACM1",
         ", which holds it with a lock file LCK..ttyACM1", "lock-file"},
        {"exclusive mode", Hold::kExclusive, false, "busy", " in exclusive mode (TIOCEXCL)",
         ", which holds it in exclusive mode (TIOCEXCL)", "exclusive"},
        {"an open without a lock on a silent node", Hold::kOpen, false, "other",
         " has it open without a lock and may have read the answer",
         " has it open without a lock and may have read the answer (1 node opened but did not "
         "answer)",
         "open"},
    };
    for (const HolderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.hold == Hold::kExclusive && kCrossCompiling)
        {
            // qemu-user may not pass TIOCGEXCL (ENOSYS): the mode is unknown there.
            continue;
        }
        zelpvdev::VirtualPort node(1);
        node.device().setForeign(true);
        // Declared after the node, so at the end of each round the holder is ended before the node
        // is removed.
        LockHolder holder(node.path(), c.hold);
        ASSERT_TRUE(holder.locked());
        if (c.lockFile)
        {
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before the tool looks at it.
            std::ofstream(LockFilePath(1)) << zelpvdev::HdbLockText(holder.pid());
        }
        const std::string who = ProcessText(holder.pid());
        const bool busy = std::string(c.state) == "busy";

        Result r = Zelp({"list"});
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        std::vector<std::string> lines = Lines(r.out);
        // Node 0 with the device, then the held node.
        ASSERT_EQ(lines.size(), 2u) << r;
        EXPECT_EQ(lines[1], busy ? "/dev/ttyACM1   busy       held by " + who + c.listDetail
                                 : "/dev/ttyACM1   other      no or a wrong answer to the "
                                   "identity request while " +
                                       who + c.listDetail)
            << r;

        r = Zelp({"list", "--json"});
        EXPECT_TRUE(
            Contains(r.out, std::string("\"state\":\"") + c.state + "\",\"device_serial\":\"\","))
            << r;
        EXPECT_TRUE(Contains(r.out, std::string("\"holder_kind\":\"") + c.jsonKind +
                                        "\",\"holder_pid\":" + std::to_string(holder.pid()) +
                                        ",\"holder_command\":\"" + ProcessCommand(holder.pid()) +
                                        "\""))
            << r;

        r = Zelp({"info", "--port", "1", "--timeout", "0"});
        EXPECT_EQ(r.exitCode, kExitNoDevice) << r;
        EXPECT_EQ(r.err, "zelp: no device answered on /dev/ttyACM1 within 0 ms: /dev/ttyACM1 " +
                             std::string(busy ? "is in use by " : "gave no answer while ") + who +
                             c.why + "\n")
            << r;
        if (busy)
        {
            // Only a held node must be left alone. In the last case the tool does send its
            // identity request, so nothing is claimed there.
            EXPECT_EQ(node.device().log().receivedBytes(), 0u) << "a held node was written to";
        }
        unlink(LockFilePath(1).c_str());
    }
}

TEST_F(ZelpNeighbours, UsbIdsKeepTheToolOffNodesOfOtherDevices)
{
    // The virtual device's node is a pty: it has no USB ids, so any filter
    // keeps it off.
    const std::string kept = "the USB filter (--usb-id 1209:0001) keeps every node off (1 node "
                             "with other USB ids or none)";
    Result r = Zelp({"list", "--usb-id", "1209:0001"});
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    // The node stays in the list and is marked as filtered; the filter hides no node but keeps the
    // tool from opening it.
    EXPECT_EQ(r.out,
              "/dev/ttyACM0   filtered   not opened: its USB ids are not in the USB filter\n")
        << r;
    r = Zelp({"info", "--usb-id", "1209:0001", "--timeout", "0"});
    EXPECT_EQ(r.exitCode, kExitNoDevice) << r;
    EXPECT_EQ(r.err, "zelp: no device answered on /dev/ttyACM0 to /dev/ttyACM127 within 0 ms: " +
                         kept + "\n")
        << r;
    EXPECT_EQ(device().log().receivedBytes(), 0u) << "a filtered node was written to";

    // ZELP_USB_IDS sets the filter; --usb-id '' clears it.
    ASSERT_EQ(setenv("ZELP_USB_IDS", "1209:0001", 1), 0);
    r = Zelp({"info", "--timeout", "0"});
    EXPECT_EQ(r.exitCode, kExitNoDevice) << r;
    EXPECT_TRUE(Contains(r.err, "the USB filter (ZELP_USB_IDS=1209:0001) keeps every node off"))
        << r;
    // An empty list given on the command line outranks the variable and means no filter at all, so
    // the pty is opened again.
    r = Zelp({"info", "--usb-id", ""});
    // Done right after the last run that needs it, since the variable would otherwise reach the
    // tests that follow in this process.
    unsetenv("ZELP_USB_IDS");
    EXPECT_EQ(r.exitCode, kExitOk) << r;
    EXPECT_TRUE(Contains(r.out, "serial    TAV0517-220042\n")) << r;
}

// While a command waits for the device it says why, once each time the
// reason changes: not again after every search pass, and again after a
// connection has come and gone.
TEST_F(ZelpNeighbours, WaitingSaysWhyOnceEachTimeTheReasonChanges)
{
    const std::string head = "zelp: waiting for the device on /dev/ttyACM0 to /dev/ttyACM127: ";
    // Each search pass asks the silent node once: its requests count passes.
    zelpvdev::VirtualPort silent(1);
    silent.device().setForeign(true);
    const std::vector<std::string> commands[] = {{"events"}, {"read", "--timeout", "forever"}};
    for (const std::vector<std::string>& args : commands)
    {
        const bool events = args[0] == "events";
        SCOPED_TRACE("zelp " + Join(args));
        // Locked before the program starts, so that the first reason it gives is the busy node.
        auto holder = std::make_unique<LockHolder>(port_->path());
        ASSERT_TRUE(holder->locked());
        const std::string busy = head + "/dev/ttyACM0 is in use by " + ProcessText(holder->pid()) +
                                 ", which holds it" + kFlock + "\n";
        Process process(args);
        ASSERT_TRUE(process.WaitForError(busy, 30s)) << process.Wait(1s);
        // Two more passes: the second has begun once the first has ended.
        const std::size_t asked = silent.device().requestCount(zelpvdev::RequestKind::Identity);
        ASSERT_TRUE(
            silent.device().waitForReceived((asked + 2) * zelpvdev::identityRequest().size(), 30s))
            << process.Wait(1s);
        // Ends the holder and frees node 0, so the next search pass can connect.
        holder.reset();
        ASSERT_TRUE(process.WaitForOutput(events ? " connected TAV0517-220042\n" : " value=", 30s))
            << process.Wait(1s);
        std::string expected = busy;
        if (events)
        {
            port_->unplug();
            // With node 0 gone only the silent node is left, so the reason is a new one and has to
            // be printed.
            expected += head + "1 node opened but did not answer\n";
            // Waits for both notes as one piece of text: a repeated or additional message between
            // them would keep it from matching.
            ASSERT_TRUE(process.WaitForError(expected, 60s)) << process.Wait(1s);
            process.Signal(SIGINT);
        }
        const Result r = process.Wait(30s);
        EXPECT_EQ(r.exitCode, kExitOk) << r;
        // read ends by itself after its reading and has given one note; events has given two, one
        // before the connection and one after it.
        EXPECT_EQ(r.err, expected) << r;
        if (events)
        {
            // The next command needs the device's node again, to lock it.
            port_->plug();
        }
        // Starts the byte count afresh, as the next round works out its target from the requests
        // counted since here.
        silent.device().clearLog();
    }
}

} // namespace
