// Fault injection: the machine takes away what the library relies on.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "Device.h"
#include "zelp.h"
#include "zelpvdev/testing.h"

// Thread creation that can be made to fail: this definition comes before
// the C library's for every caller in the process, the library included.
std::atomic<bool> g_failThreadCreation{false};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_failThreadCreation)
    {
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

namespace
{

using namespace std::chrono_literals;

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<bool> g_reports;

void OnConnection(bool connected)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(connected);
    g_changed.notify_all();
}

bool WaitReports(size_t count, std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, timeout, [&] { return g_reports.size() >= count; });
}

class Faults : public zelpvdev::PrivateDevTest
{
  protected:
    void TearDown() override { ZELPFree(); }
};

// A child that the application forks and execs while connected holds no
// descriptor of the port.
TEST_F(Faults, ExecedChildHoldsNoPortDescriptor)
{
    zelpvdev::VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    const int fd = g_hDevice;
    ASSERT_NE(fd, -1);
    const std::string script =
        "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then exit 1; fi; exit 0";
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0)
    {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child inherited the port's descriptor " << fd;
}

// Threads that cannot be created: ZELPInit reports false and keeps the
// callback, ZELPConnect gives 0, and a later start works.
TEST_F(Faults, NoThreadForTheConnection)
{
    zelpvdev::VirtualPort port(0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    g_failThreadCreation = true;
    const bool init = ZELPInit(OnConnection);
    const int connect = ZELPConnect(0, 500);
    g_failThreadCreation = false;
    EXPECT_FALSE(init);
    EXPECT_EQ(connect, 0);
    EXPECT_FALSE(WaitReports(1, 1s)) << "a report without a connection thread";
    EXPECT_TRUE(ZELPInit(OnConnection));
    EXPECT_TRUE(WaitReports(1, 10s));
}

// A process at its descriptor limit.
class DescriptorLimit
{
  public:
    DescriptorLimit()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        ok_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~DescriptorLimit()
    {
        Release();
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool ok() const { return ok_; }
    void Exhaust()
    {
        for (;;)
        {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd == -1)
                break;
            filler_.push_back(fd);
        }
    }
    void Release()
    {
        for (int fd : filler_)
            close(fd);
        filler_.clear();
    }

  private:
    rlimit saved_{};
    bool ok_ = false;
    std::vector<int> filler_;
};

// Every descriptor in use: the node cannot be opened, so no connection is
// made and nothing breaks; once descriptors are free again it connects.
TEST_F(Faults, NoConnectionWithoutAFreeDescriptor)
{
    zelpvdev::VirtualPort port(0);
    DescriptorLimit limit;
    ASSERT_TRUE(limit.ok());
    limit.Exhaust();
    EXPECT_EQ(ZELPConnect(0, 1500), 0);
    limit.Release();
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_EQ(ZELPConnect(0, 3000), 1);
}

// ---------------------------------------------------------------------------
// What a real process does around a healthy connection: nothing of it may
// end the connection.  Each case holds the connected process in its state
// for several checks of the presence monitor, then ends it; a real unplug
// (the port hangs up) is still reported at once afterwards.

void OnSignal(int) {}

// SIGUSR1 every millisecond to the process, with a handler installed without
// SA_RESTART (as Python installs its handlers), while every thread of the
// application blocks it (as a program that reads its signals through
// signalfd or sigwait does).  Only a library thread that did not block it
// could take it.
class PeriodicSignal
{
  public:
    PeriodicSignal()
    {
        sigset_t usr1;
        sigemptyset(&usr1);
        sigaddset(&usr1, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &usr1, &saved_);
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR1, &action, &savedAction_);
        sigevent event = {};
        event.sigev_notify = SIGEV_SIGNAL;
        event.sigev_signo = SIGUSR1;
        ok_ = timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        itimerspec every = {{0, 1000000}, {0, 1000000}};
        ok_ = ok_ && timer_settime(timer_, 0, &every, nullptr) == 0;
    }
    ~PeriodicSignal()
    {
        if (ok_)
            timer_delete(timer_);
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        sigaction(SIGUSR1, &savedAction_, nullptr);
    }
    bool ok() const { return ok_; }

  private:
    sigset_t saved_;
    struct sigaction savedAction_ = {};
    timer_t timer_{};
    bool ok_ = false;
};

// The state a case holds the process in.  No virtual call while descriptors
// are exhausted: UndefinedBehaviorSanitizer's type check needs one itself.
struct ProcessState
{
    std::optional<DescriptorLimit> limit;
    std::optional<PeriodicSignal> signal;
};

enum class StateKind
{
    EveryDescriptorInUse,
    SignalEveryMillisecond
};

// False when the state cannot be made.
bool Enter(StateKind kind, ProcessState& state)
{
    if (kind == StateKind::EveryDescriptorInUse)
    {
        state.limit.emplace();
        if (!state.limit->ok())
            return false;
        state.limit->Exhaust();
        return true;
    }
    state.signal.emplace();
    return state.signal->ok();
}

struct ProcessCase
{
    const char* name;
    StateKind kind;
    // Entered before the port is plugged and the library started (then the
    // test's threads all start inside it), or once connected.
    bool fromTheStart;
};

void PrintTo(const ProcessCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectedProcess : public Faults, public ::testing::WithParamInterface<ProcessCase>
{
};

TEST_P(ConnectedProcess, KeepsAHealthyConnection)
{
    const ProcessCase& c = GetParam();
    ProcessState state;
    if (c.fromTheStart)
    {
        ASSERT_TRUE(Enter(c.kind, state)) << "the process state could not be made";
    }
    zelpvdev::VirtualPort port(0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    ASSERT_TRUE(ZELPInit(OnConnection));
    ASSERT_TRUE(WaitReports(1, 10s));
    if (!c.fromTheStart)
    {
        ASSERT_TRUE(Enter(c.kind, state)) << "the process state could not be made";
    }
    // The settling second and five checks of the monitor.
    const bool ended = WaitReports(2, 7s);
    state.limit.reset();
    state.signal.reset();
    EXPECT_FALSE(ended) << "the connection ended";
    int fields[5];
    double value = -1;
    EXPECT_EQ(ZELPReadValue(&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &value), 0)
        << "the port no longer works";
    port.unplug();
    EXPECT_TRUE(WaitReports(2, 5s)) << "the unplug was not reported";
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(g_reports, (std::vector<bool>{true, false}));
}

INSTANTIATE_TEST_SUITE_P(States, ConnectedProcess,
                         ::testing::Values(ProcessCase{"EveryDescriptorInUse",
                                                       StateKind::EveryDescriptorInUse, false},
                                           ProcessCase{"SignalEveryMillisecondWithoutRestart",
                                                       StateKind::SignalEveryMillisecond, true}),
                         [](const ::testing::TestParamInfo<ProcessCase>& info)
                         { return info.param.name; });

// The node vanishes while a call waits for its reply: the call ends at once
// with a failure result and leaves its outputs alone.
TEST_F(Faults, PortClosingUnderATransfer)
{
    zelpvdev::VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    zelpvdev::ReplyShape late;
    late.delay = 150ms;
    port.device().setReplyShape(late);
    port.device().clearLog();

    int fields[5] = {-1, -1, -1, -1, -1};
    double value = -1;
    std::atomic<int> result{-1};
    std::thread reader(
        [&] {
            result =
                ZELPReadValue(&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &value);
        });
    ASSERT_TRUE(port.device().waitForReceived(1, 2000ms));
    port.unplug();
    reader.join();
    EXPECT_EQ(result.load(), 2);
    EXPECT_EQ(fields[0], -1);
    EXPECT_EQ(value, -1);

    // Later calls on the dead port fail with documented results.
    unsigned char command[2] = {0x7E, 0x01};
    unsigned char reply[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    const int raw = ZELPSendCommand(command, 2, reply, 4);
    EXPECT_TRUE(raw == 1 || raw == 2) << raw;
    const int setting = ZELPUpdateSetting(1, 2, 3, 4);
    EXPECT_TRUE(setting == 1 || setting == 2) << setting;
}

} // namespace
