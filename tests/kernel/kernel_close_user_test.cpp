// Closing the port never waits for output the device has not taken, for an
// ordinary user too.
//
// An ordinary user cannot switch the port's closing wait off (TIOCSSERIAL
// needs CAP_SYS_ADMIN), so the library leaves such a close to a thread of its
// own in its closer (zelp/closer.so), which nothing waits for: the library is
// unloaded at the last dlclose all the same, the closer stays while such a
// close may run, and exit ends it.  Meanwhile the node is "closing" in the
// search status and the listing, and nothing opens it.  Here the library
// runs in a child process of this program as uid/gid 65534 with no groups and
// no capabilities (this program execs itself with --library-side); the
// device side, the plug and the node's owner stay with this root process.
// The tests check that ZELPFree, the end of a connection after an unplug and
// a scan past a node whose device does not read end in their usual time, and
// that neither unload nor exit waits for a close left waiting.  Runs inside
// the VM of tests/kernel/run.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <net/if.h>
#include <sys/socket.h>

#include <zelp.h>

#include "close_support.h"
#include "e2e_support.h"
#include "kernel_support.h"
#include "stuck_close.h"

namespace kernel
{
// The build tree may sit in a folder the unprivileged side cannot enter (a
// clone in a 0700 temporary folder): it loads a copy of the library from a
// world-readable place that the root side makes before each start.
// The closer goes with it, into zelp/ beside it.
const char* const kUserLibraryDir = "/dev/shm/zelp-close-user";
const char* const kUserLibrary = "/dev/shm/zelp-close-user/libzelp.so.1";
const char* const kUserCloserDir = "/dev/shm/zelp-close-user/zelp";
const char* const kUserCloser = "/dev/shm/zelp-close-user/zelp/closer.so";

std::string CopyForTheUser(const std::string& from, const char* to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    if (!in || !out || ::chmod(to, 0644) != 0)
        return "copy of " + from + " to " + to + " failed";
    return std::string();
}

std::string CopyLibraryForTheUser()
{
    for (const char* dir : {kUserLibraryDir, kUserCloserDir})
    {
        ::mkdir(dir, 0755);
        ::chmod(dir, 0755);
    }
    const std::string library = ZELP_LIBRARY_PATH;
    const std::string closer = library.substr(0, library.rfind('/') + 1) + "zelp/closer.so";
    const std::string error = CopyForTheUser(library, kUserLibrary);
    return error.empty() ? CopyForTheUser(closer, kUserCloser) : error;
}

// The loopback interface of the VM, for the stand-ins of stuck closes of
// stuck_close.h (root side).
bool LoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
    bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    if (fd >= 0)
        ::close(fd);
    return up;
}

namespace
{

using e2e::Clock;
using e2e::SecondsSince;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

double Now()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// The library side: a plain process that loads the library and answers one
// line per command read from standard input.  Reports of the connection
// callback come as their own lines, "report 0|1 TIME", TIME on the steady
// clock, which both processes share (CLOCK_MONOTONIC).

std::mutex g_outputMutex;

void Say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_outputMutex);
    const std::string text = line + "\n";
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

void Report(bool connected)
{
    char line[64];
    std::snprintf(line, sizeof line, "report %d %.6f", connected ? 1 : 0, Now());
    Say(line);
}

bool LibraryMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        if (line.find("libzelp") != std::string::npos)
            return true;
    }
    return false;
}

int LibrarySide()
{
    using Connect = int (*)(int, unsigned int);
    using Init = bool (*)(void (*)(bool));
    using Free = void (*)();
    using Send = int (*)(unsigned char*, int, unsigned char*, int);
    using List = int (*)(ZELP_PORT_INFO*, int, int);
    using Status = int (*)(ZELP_SEARCH_STATUS*);
    using Slots = void (*)(int);
    using Hand = bool (*)(int);
    void* library = nullptr;
    Connect connect = nullptr;
    Init init = nullptr;
    Free release = nullptr;
    Send send = nullptr;
    List list = nullptr;
    Status status = nullptr;
    Slots slots = nullptr;
    Hand hand = nullptr;
    // Stand-ins of stuck closes, kept until the end of the process.
    std::vector<std::unique_ptr<e2e::StuckClose>> stuck;

    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, stdin) != nullptr)
    {
        std::istringstream in(buffer);
        std::string command;
        in >> command;
        char line[160];
        if (command == "load")
        {
            library = ::dlopen(kUserLibrary, RTLD_NOW | RTLD_LOCAL);
            if (library == nullptr)
            {
                Say(std::string("error ") + ::dlerror());
                continue;
            }
            connect = reinterpret_cast<Connect>(::dlsym(library, "ZELPConnect"));
            init = reinterpret_cast<Init>(::dlsym(library, "ZELPInit"));
            release = reinterpret_cast<Free>(::dlsym(library, "ZELPFree"));
            // C++ linkage (see zelp.h).
            send = reinterpret_cast<Send>(::dlsym(library, "_Z15ZELPSendCommandPhiS_i"));
            list = reinterpret_cast<List>(::dlsym(library, "ZELPListPorts"));
            status = reinterpret_cast<Status>(::dlsym(library, "ZELPGetSearchStatus"));
            // Internals (BackgroundClose.h).
            slots = reinterpret_cast<Slots>(::dlsym(library, "_Z23SetBackgroundCloseSlotsi"));
            hand = reinterpret_cast<Hand>(::dlsym(library, "_Z17CloseInBackgroundi"));
            Say(connect && init && release && send && list && status && slots && hand
                    ? "load"
                    : "error a symbol is missing");
        }
        else if (command == "connect")
        {
            int port = 0;
            unsigned timeout = 0;
            in >> port >> timeout;
            const auto start = Clock::now();
            const int result = connect(port, timeout);
            std::snprintf(line, sizeof line, "connect %d %.3f", result, SecondsSince(start));
            Say(line);
        }
        else if (command == "init")
        {
            Say(init(Report) ? "init 1" : "init 0");
        }
        else if (command == "fill")
        {
            // 4 KB raw commands until the port takes no more.
            std::vector<unsigned char> chunk(4096, 0x5A);
            long taken = 0;
            for (int i = 0; i < 200; ++i)
            {
                if (send(chunk.data(), static_cast<int>(chunk.size()), nullptr, 0) != 0)
                    break;
                taken += static_cast<long>(chunk.size());
            }
            Say("fill " + std::to_string(taken));
        }
        else if (command == "list")
        {
            // "list NODES STATE_OF_NODE_0 SECONDS", without probing.
            ZELP_PORT_INFO ports[4];
            const auto start = Clock::now();
            const int found = list(ports, 4, 0);
            std::snprintf(line, sizeof line, "list %d %d %.3f", found,
                          found > 0 ? ports[0].nState : -1, SecondsSince(start));
            Say(line);
        }
        else if (command == "status")
        {
            ZELP_SEARCH_STATUS s{};
            status(&s);
            std::snprintf(line, sizeof line, "status %d %d %d", s.nResult, s.nPort, s.nBusy);
            Say(line);
        }
        else if (command == "slots")
        {
            int count = 0;
            in >> count;
            slots(count);
            Say("slots");
        }
        else if (command == "stuck")
        {
            // A close that waits SECONDS, handed to a thread of its own.
            int seconds = 0;
            in >> seconds;
            stuck.push_back(std::make_unique<e2e::StuckClose>(seconds));
            Say(hand(stuck.back()->fd()) ? "stuck 1" : "stuck 0");
        }
        else if (command == "free")
        {
            const auto start = Clock::now();
            release();
            std::snprintf(line, sizeof line, "free %.3f", SecondsSince(start));
            Say(line);
        }
        else if (command == "exit")
        {
            // Static destructors and the library's unload at exit, with a
            // close perhaps still waiting.
            std::exit(0);
        }
        else if (command == "unload")
        {
            const auto start = Clock::now();
            const int result = ::dlclose(library);
            std::snprintf(line, sizeof line, "unload %d %.3f %d", result, SecondsSince(start),
                          LibraryMapped() ? 1 : 0);
            library = nullptr;
            Say(line);
        }
        else
        {
            Say("error unknown command " + command);
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// This side: starts the library side as the ordinary user and talks to it.

class LibraryProcess
{
  public:
    LibraryProcess() = default;
    LibraryProcess(const LibraryProcess&) = delete;
    LibraryProcess& operator=(const LibraryProcess&) = delete;
    ~LibraryProcess() { Stop(2.0); }

    // Forks, drops to the ordinary user and execs this program as the
    // library side.  Returns what failed, or an empty string.
    std::string Start()
    {
        const std::string copied = CopyLibraryForTheUser();
        if (!copied.empty())
            return copied;
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
            return std::string("pipe: ") + std::strerror(errno);
        std::fflush(stdout);
        std::fflush(stderr);
        pid_ = ::fork();
        if (pid_ < 0)
            return std::string("fork: ") + std::strerror(errno);
        if (pid_ == 0)
        {
            // Only async-signal-safe calls until the exec.
            if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0 ||
                ::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
                ::setresuid(kUser, kUser, kUser) != 0)
            {
                ::_exit(126);
            }
            char self[] = "/proc/self/exe";
            char flag[] = "--library-side";
            char* argv[] = {self, flag, nullptr};
            ::execv(self, argv);
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        to_ = toChild[1];
        from_ = fromChild[0];
        return std::string();
    }

    pid_t pid() const { return pid_; }

    // Sends `command` and returns the answer line (the first word is the
    // command's); reports arriving meanwhile are kept.  Empty on time-out.
    std::string Ask(const std::string& command, double seconds)
    {
        const std::string text = command + "\n";
        if (::write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return std::string();
        const std::string word = command.substr(0, command.find(' '));
        const auto start = Clock::now();
        for (;;)
        {
            const std::string line = NextLine(seconds - SecondsSince(start));
            if (line.empty() || line.rfind("report ", 0) != 0)
                return line;
            reports_.push_back(line);
        }
    }

    // Waits for the next report of the connection callback; false on time-out.
    bool NextReport(bool& connected, double& when, double seconds)
    {
        const auto start = Clock::now();
        while (reports_.empty())
        {
            const std::string line = NextLine(seconds - SecondsSince(start));
            if (line.empty())
                return false;
            if (line.rfind("report ", 0) == 0)
                reports_.push_back(line);
        }
        int flag = 0;
        const bool parsed =
            std::sscanf(reports_.front().c_str(), "report %d %lf", &flag, &when) == 2;
        reports_.pop_front();
        connected = flag != 0;
        return parsed;
    }

    // Ends the library side (end of input: it returns from main, so static
    // destructors and unload run) and waits up to `seconds`; kills it after
    // that.  Returns its exit status, -1 when it had to be killed.
    int Stop(double seconds)
    {
        if (pid_ <= 0)
            return status_;
        if (to_ >= 0)
            ::close(to_);
        to_ = -1;
        const auto start = Clock::now();
        int status = 0;
        for (;;)
        {
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                break;
            if (SecondsSince(start) > seconds)
            {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        if (from_ >= 0)
            ::close(from_);
        from_ = -1;
        pid_ = -1;
        status_ = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        return status_;
    }

    // The child's descriptors on /dev/ttyACM* nodes.
    std::vector<std::string> AcmDescriptors() const
    {
        std::vector<std::string> found;
        const std::string dirPath = "/proc/" + std::to_string(pid_) + "/fd";
        DIR* dir = ::opendir(dirPath.c_str());
        if (dir == nullptr)
            return found;
        while (dirent* entry = ::readdir(dir))
        {
            if (entry->d_name[0] == '.')
                continue;
            char target[512] = {};
            const std::string link = dirPath + "/" + entry->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && std::strncmp(target, "/dev/ttyACM", 11) == 0)
                found.emplace_back(target, static_cast<size_t>(n));
        }
        ::closedir(dir);
        return found;
    }

    // The child's threads other than its main thread, each as "TID (where
    // it waits in the kernel)".  A close left to a thread of its own shows
    // here while it waits: its descriptor leaves the descriptor table at
    // once, the release of the tty is what waits.
    std::vector<std::string> OtherThreads() const
    {
        std::vector<std::string> found;
        const std::string dirPath = "/proc/" + std::to_string(pid_) + "/task";
        DIR* dir = ::opendir(dirPath.c_str());
        if (dir == nullptr)
            return found;
        while (dirent* entry = ::readdir(dir))
        {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == pid_)
                continue;
            std::ifstream wchan(dirPath + "/" + entry->d_name + "/wchan");
            std::string where;
            std::getline(wchan, where);
            found.push_back(std::string(entry->d_name) + " (" + where + ")");
        }
        ::closedir(dir);
        return found;
    }

    // The real and effective ids and the effective capabilities, from
    // /proc/PID/status ("Uid:", "Gid:" and "CapEff:" lines).
    std::string Credentials() const
    {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        std::string line;
        std::string text;
        while (std::getline(status, line))
        {
            if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 ||
                line.rfind("Groups:", 0) == 0 || line.rfind("CapEff:", 0) == 0)
                text += line + "\n";
        }
        return text;
    }

  private:
    std::string NextLine(double seconds)
    {
        const auto start = Clock::now();
        for (;;)
        {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos)
            {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const double left = seconds - SecondsSince(start);
            if (left <= 0)
                return std::string();
            pollfd p{from_, POLLIN, 0};
            const int n = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return std::string();
            char chunk[512];
            const ssize_t got = ::read(from_, chunk, sizeof chunk);
            if (got <= 0)
                return std::string();
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int status_ = -1;
    std::string buffer_;
    std::deque<std::string> reports_;
};

// "word a b c" -> {a, b, c} as numbers; empty when the word differs.
std::vector<double> Numbers(const std::string& line, const std::string& word)
{
    std::istringstream in(line);
    std::string first;
    in >> first;
    std::vector<double> values;
    if (first != word)
        return values;
    double value = 0;
    while (in >> value)
        values.push_back(value);
    return values;
}

class UserCloseTest : public KernelTest
{
  protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Every test starts with the driver's own closing wait.
        const int fd = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        closingWait_ = ClosingWait(fd);
        ::close(fd);
        ASSERT_NE(closingWait_, 0u) << "TIOCGSERIAL failed on /dev/ttyACM0";
        ASSERT_NE(closingWait_, static_cast<unsigned>(ASYNC_CLOSING_WAIT_NONE))
            << "the port has no closing wait: a fresh node must have the driver's default";
        // The node is the user's, as a udev rule or group would make it.
        ASSERT_EQ(::chown("/dev/ttyACM0", kUser, kGroup), 0) << std::strerror(errno);

        const std::string error = library_.Start();
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_EQ(library_.Ask("load", 20), "load");
        const std::string credentials = library_.Credentials();
        std::printf("library side (pid %d):\n%s", static_cast<int>(library_.pid()),
                    credentials.c_str());
        ASSERT_NE(credentials.find("Uid:\t65534\t65534\t65534"), std::string::npos) << credentials;
        ASSERT_NE(credentials.find("CapEff:\t0000000000000000"), std::string::npos) << credentials;
    }

    void TearDown() override
    {
        if (!config_)
            return;
        // A library side that has not ended yet (a failed test) is ended; a
        // close of it still waiting ends once the device reads again.
        device().setReading(true);
        library_.Stop(2.0);
        Replug();
    }

    // Asks the library side to unload the library and checks that it
    // unloads at once, unmaps it (a close left to a thread of its own goes on
    // in the closer) and leaves no descriptor on the node.  Returns how long
    // the unload took.
    double Unload()
    {
        const std::string answer = library_.Ask("unload", kUnloadWithin + 5);
        const std::vector<double> unload = Numbers(answer, "unload");
        EXPECT_EQ(unload.size(), 3u) << "unload: " << answer;
        if (unload.size() != 3)
            return -1;
        EXPECT_EQ(unload[0], 0) << "dlclose failed";
        EXPECT_LT(unload[1], kUnloadWithin) << "unload waited";
        EXPECT_EQ(unload[2], 0) << "the library stayed loaded after dlclose";
        EXPECT_TRUE(library_.AcmDescriptors().empty()) << Join(library_.AcmDescriptors());
        return unload[1];
    }

    // Unload and exit wait at most about a second for anything of the library.
    static constexpr double kUnloadWithin = 1.5;

    LibraryProcess library_;
    unsigned closingWait_ = 0;
};

// Fills the port of a connected library side whose device stopped reading.
#define FILL_THE_PORT()                                                                            \
    do                                                                                             \
    {                                                                                              \
        ASSERT_EQ(Numbers(library_.Ask("connect 0 5000", 20), "connect").at(0), 1);                \
        device().setReading(false);                                                                \
        const std::vector<double> fill = Numbers(library_.Ask("fill", 60), "fill");                \
        ASSERT_EQ(fill.size(), 1u);                                                                \
        const int pending = PendingOutput("/dev/ttyACM0");                                         \
        std::printf("the port took %.0f bytes, %d pending\n", fill[0], pending);                   \
        ASSERT_GT(pending, 0) << "no output pending: the test does not show the fault";            \
    } while (0)

// ZELPFree does not wait, nor does the unload after it: the close left
// behind runs on in the closer.
TEST_F(UserCloseTest, FreeAndUnloadDoNotWaitForTheClose)
{
    FILL_THE_PORT();
    const std::vector<double> freed = Numbers(library_.Ask("free", 60), "free");
    ASSERT_EQ(freed.size(), 1u);
    std::printf("ZELPFree took %.2f s\n", freed[0]);
    EXPECT_LT(freed[0], kFreeWithin);
    EXPECT_TRUE(library_.AcmDescriptors().empty()) << Join(library_.AcmDescriptors());
    std::printf("threads besides the main one right after ZELPFree: %s\n",
                Join(library_.OtherThreads()).c_str());
    const double unload = Unload();
    std::printf("unload right after ZELPFree took %.3f s (closing wait %.1f s)\n", unload,
                closingWait_ / 100.0);
    EXPECT_EQ(library_.Stop(5), 0);
}

// While the library's own close of the port waits, the node is "closing":
// the search status and the listing say so, never "busy" as if another
// program held it, and the listing does not open it (its open would wait for
// the close).
TEST_F(UserCloseTest, APortStillClosingIsClosingForTheSearchAndTheListing)
{
    FILL_THE_PORT();
    ASSERT_EQ(Numbers(library_.Ask("free", 60), "free").size(), 1u);
    const std::vector<double> list = Numbers(library_.Ask("list", 60), "list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], ZELP_PORT_CLOSING);
    EXPECT_LT(list[2], 1.0) << "the listing waited";
    const std::vector<double> connect = Numbers(library_.Ask("connect 0 500", 60), "connect");
    ASSERT_EQ(connect.size(), 2u);
    EXPECT_EQ(connect[0], 0);
    EXPECT_LT(connect[1], kConnectFailsWithin);
    const std::vector<double> status = Numbers(library_.Ask("status", 10), "status");
    ASSERT_EQ(status.size(), 3u);
    EXPECT_EQ(status[0], ZELP_SEARCH_CLOSING);
    EXPECT_EQ(status[1], 0);
    EXPECT_EQ(status[2], 0) << "counted as held by another program";
    EXPECT_EQ(library_.Stop(5), 0);
}

// Every slot for closes taken (one here, by a stand-in that waits a minute):
// the port's close waits in the table for a thread, holding neither ZELPFree
// nor the API lock (the listing right after it), nor exit.
TEST_F(UserCloseTest, AFullCloseTableHoldsNeitherFreeNorTheListingNorExit)
{
    ASSERT_TRUE(LoopbackUp()) << std::strerror(errno);
    ASSERT_EQ(library_.Ask("slots 1", 10), "slots");
    ASSERT_EQ(library_.Ask("stuck 60", 10), "stuck 1");
    FILL_THE_PORT();
    const std::vector<double> freed = Numbers(library_.Ask("free", 60), "free");
    ASSERT_EQ(freed.size(), 1u);
    std::printf("ZELPFree with the table full took %.2f s\n", freed[0]);
    EXPECT_LT(freed[0], kFreeWithin);
    const std::vector<double> list = Numbers(library_.Ask("list", 60), "list");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[1], ZELP_PORT_CLOSING) << "the waiting close is no close under way";
    EXPECT_LT(list[2], 1.0) << "the listing waited for the API lock";
    const auto beforeExit = Clock::now();
    library_.Ask("exit", 0);
    const int status = library_.Stop(kExitWithin + 30);
    const double exited = SecondsSince(beforeExit);
    std::printf("exit with a close waiting for a thread took %.2f s\n", exited);
    EXPECT_EQ(status, 0);
    EXPECT_LT(exited, kExitWithin);
}

// exit() right after ZELPFree ends the process at once, the close under way
// included.
TEST_F(UserCloseTest, ExitRightAfterFreeDoesNotWaitForTheClose)
{
    FILL_THE_PORT();
    const std::vector<double> freed = Numbers(library_.Ask("free", 60), "free");
    ASSERT_EQ(freed.size(), 1u);
    const auto afterFree = Clock::now();
    library_.Ask("exit", 0);
    const int status = library_.Stop(kExitWithin + 30);
    const double exited = SecondsSince(afterFree);
    std::printf("the process ended %.2f s after ZELPFree returned (closing wait %.1f s)\n", exited,
                closingWait_ / 100.0);
    EXPECT_EQ(status, 0);
    EXPECT_LT(exited, kExitWithin);
}

// An unplug with output pending: the hang-up ends the connection at once,
// and nothing is left to wait for at unload.
TEST_F(UserCloseTest, EndAfterAnUnplugDoesNotWaitForPendingOutput)
{
    ASSERT_EQ(library_.Ask("init", 10), "init 1");
    bool connected = false;
    double when = 0;
    ASSERT_TRUE(library_.NextReport(connected, when, 10));
    ASSERT_TRUE(connected);
    device().setReading(false);
    ASSERT_EQ(Numbers(library_.Ask("fill", 60), "fill").size(), 1u);
    ASSERT_GT(PendingOutput("/dev/ttyACM0"), 0);

    const double unplugged = Now();
    Unplug();
    ASSERT_TRUE(library_.NextReport(connected, when, 40));
    EXPECT_FALSE(connected);
    std::printf("unplug with pending output reported false after %.2f s\n", when - unplugged);
    EXPECT_LT(when - unplugged, kHangUpNoticedWithin);
    EXPECT_TRUE(library_.AcmDescriptors().empty()) << Join(library_.AcmDescriptors());

    const std::vector<double> freed = Numbers(library_.Ask("free", 60), "free");
    ASSERT_EQ(freed.size(), 1u);
    std::printf("ZELPFree took %.2f s\n", freed[0]);
    EXPECT_LT(freed[0], kFreeWithin);
    // A disconnected port has nothing pending: its close did not wait, and
    // nothing keeps the library loaded.
    const double unload = Unload();
    std::printf("unload took %.3f s\n", unload);
    EXPECT_EQ(library_.Stop(5), 0);
}

// A foreign device whose input is full: the scan does not wait for the
// probe's pending request, nor does the unload after it.
class UserScanTest : public UserCloseTest
{
  protected:
    // Fills the device's input and runs one failing scan past the node.
    void ScanPastTheStuckNode(const char* what)
    {
        const std::vector<double> connect = Numbers(library_.Ask("connect -1 1000", 60), "connect");
        ASSERT_EQ(connect.size(), 2u);
        std::printf("%s failing scan past the stuck node took %.2f s\n", what, connect[1]);
        EXPECT_EQ(connect[0], 0);
        EXPECT_LT(connect[1], kConnectFailsWithin);
        EXPECT_TRUE(library_.AcmDescriptors().empty()) << Join(library_.AcmDescriptors());
        std::printf("threads besides the main one after it: %s\n",
                    Join(library_.OtherThreads()).c_str());
    }

    void SetUp() override
    {
        UserCloseTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        device().setForeign(true);
        device().setReading(false);
        std::string error;
        const int pending = FillDeviceInput(closingWait_, error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_GT(pending, 0) << "the device took the request: the test does not show the fault";
    }
};

TEST_F(UserScanTest, ScanPastANodeWhoseDeviceDoesNotReadEndsInItsUsualTime)
{
    ScanPastTheStuckNode("a");
    if (HasFatalFailure())
        return;
    const double unload = Unload();
    std::printf("unload right after the scan took %.3f s (closing wait %.1f s)\n", unload,
                closingWait_ / 100.0);
    EXPECT_EQ(library_.Stop(5), 0);
}

// The node stays busy while the first scan's close waits on its thread (the
// tty is locked for the whole close): the second scan passes over it instead
// of waiting in open() (31.5 s before it did).
TEST_F(UserScanTest, ASecondScanDoesNotWaitForTheCloseOfTheFirst)
{
    ScanPastTheStuckNode("a");
    if (HasFatalFailure())
        return;
    ScanPastTheStuckNode("a second");
    if (HasFatalFailure())
        return;
    Unload();
    EXPECT_EQ(library_.Stop(5), 0);
}

} // namespace
} // namespace kernel

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--library-side") == 0)
        return kernel::LibrarySide();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
