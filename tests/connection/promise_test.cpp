// What the library promises a real process: its threads take none of the
// application's signals, no port number hangs it, a stop ends a search at
// once, and a probe gets its turn however busy the application's threads
// keep the library.
#include "connected_fixture.h"
#include "e2e_support.h"
#include "program_run.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "main.h"

#include <sys/syscall.h>

#include <climits>
#include <csignal>
#include <fstream>
#include <memory>
#include <thread>

namespace
{

using e2e::Bound;
using e2e::Clock;
using e2e::DescriptorOpenOn;
using e2e::MillisecondsSince;
using e2e::Reports;
using zelpvdev::VirtualPort;
using namespace std::chrono_literals;

using Promise = e2e::LibraryTest;

// The signals blocked on thread `tid`, from /proc (bit n - 1 for signal n).
uint64_t BlockedSignals(const std::string& tid)
{
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line))
    {
        if (line.rfind("SigBlk:", 0) == 0)
        {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    ADD_FAILURE() << "no SigBlk for thread " << tid;
    return 0;
}

std::string ThreadName(pid_t tid)
{
    std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool IsBlocked(uint64_t mask, int signal)
{
    return (mask >> (signal - 1) & 1u) != 0;
}

TEST_F(Promise, LibraryThreadsBlockEveryAsynchronousSignal)
{
    if (kUnderQemu)
    {
        GTEST_SKIP() << "native only: qemu-user keeps a guest thread's signal mask to itself, "
                        "/proc shows the emulator's own";
    }
    VirtualPort port(0);
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    std::vector<std::string> seen;
    for (const pid_t tid : e2e::ThreadIds())
    {
        const std::string name = ThreadName(tid);
        if (name != "zelp-connect" && name != "zelp-monitor")
        {
            continue;
        }
        seen.push_back(name);
        const uint64_t mask = BlockedSignals(std::to_string(tid));
        for (const int signal :
             {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2,
              SIGWINCH, SIGIO, SIGPROF, SIGRTMIN, SIGRTMIN + 5, SIGRTMAX})
        {
            EXPECT_TRUE(IsBlocked(mask, signal)) << name << ": signal " << signal << " open";
        }
        for (const int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        {
            EXPECT_FALSE(IsBlocked(mask, signal))
                << name << ": fault signal " << signal << " blocked (crash reporters need it)";
        }
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"zelp-connect", "zelp-monitor"}));
}

// A port number is used as given: one that names no node is an absent node
// on every pass, and nothing counts past it.
class PortNumber : public Promise, public ::testing::WithParamInterface<int>
{
};

TEST_P(PortNumber, NamingNoNodeNeverHangs)
{
    e2e::Watchdog watchdog(60);
    const int port = GetParam();
    auto start = Clock::now();
    EXPECT_EQ(ZELPConnect(port, 200), 0);
    EXPECT_LT(MillisecondsSince(start), Bound(1000).count());
    ZELP_SEARCH_STATUS status{};
    ZELPGetSearchStatus(&status);
    EXPECT_EQ(status.nResult, ZELP_SEARCH_NO_NODE);
    EXPECT_EQ(status.nNodes, 0);

    ASSERT_TRUE(ZELPInitPort(port, nullptr));
    std::this_thread::sleep_for(50ms);
    start = Clock::now();
    ZELPFree();
    EXPECT_LT(MillisecondsSince(start), Bound(250).count()) << "ZELPFree";

    const e2e::ProgramRun run =
        e2e::RunProgram({ZELP_LIBRARY_USER, "init-exit", std::to_string(port)});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_LT(run.seconds, Bound(2000).count() / 1000.0) << "exit() after ZELPInitPort";
}

INSTANTIATE_TEST_SUITE_P(Numbers, PortNumber, ::testing::Values(INT_MAX, INT_MIN, -2, 255),
                         [](const ::testing::TestParamInfo<int>& info)
                         {
                             return info.param == INT_MAX   ? std::string("IntMax")
                                    : info.param == INT_MIN ? std::string("IntMin")
                                    : info.param < 0        ? "Minus" + std::to_string(-info.param)
                                                            : std::to_string(info.param);
                         });

// ZELPFree ends the search under way at once: the pause between passes, and
// the probe of a node that does not answer.
TEST_F(Promise, FreeEndsThePauseAtOnce)
{
    ZELP_SEARCH_STATUS before{};
    ZELPGetSearchStatus(&before);
    ASSERT_TRUE(ZELPInit(nullptr));
    ZELP_SEARCH_STATUS status{};
    const auto deadline = Clock::now() + 5s;
    while ((ZELPGetSearchStatus(&status), status.nPasses == before.nPasses) &&
           Clock::now() < deadline)
    {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_NE(status.nPasses, before.nPasses) << "no pass ended";
    const auto start = Clock::now();
    ZELPFree();
    EXPECT_LT(MillisecondsSince(start), Bound(250).count());
}

TEST_F(Promise, FreeEndsTheProbeOfASilentNodeAtOnce)
{
    std::vector<std::unique_ptr<VirtualPort>> silent;
    for (int node = 0; node < 3; ++node)
    {
        silent.push_back(std::make_unique<VirtualPort>(node, nullptr, false));
        silent.back()->device().setForeign(true);
        silent.back()->plug();
    }
    ZELP_SEARCH_STATUS before{};
    ZELPGetSearchStatus(&before);
    ASSERT_TRUE(ZELPInit(nullptr));
    ASSERT_TRUE(silent[0]->device().waitForReceived(5, 5000ms)) << "the probe did not begin";
    const auto start = Clock::now();
    ZELPFree();
    EXPECT_LT(MillisecondsSince(start), Bound(250).count());
    for (const auto& port : silent)
    {
        EXPECT_FALSE(DescriptorOpenOn(port->slavePath())) << port->path() << " left open";
    }
    ZELP_SEARCH_STATUS after{};
    ZELPGetSearchStatus(&after);
    EXPECT_EQ(after.nPasses, before.nPasses) << "a pass cut short is no finished pass";
}

// A failing ZELPConnect lets the pass under way end, so that the search
// status tells what it saw.
TEST_F(Promise, FailedConnectLetsItsPassEnd)
{
    VirtualPort silent(0, nullptr, false);
    silent.device().setForeign(true);
    silent.plug();
    EXPECT_EQ(ZELPConnect(0, 50), 0);
    ZELP_SEARCH_STATUS status{};
    ZELPGetSearchStatus(&status);
    EXPECT_EQ(status.nResult, ZELP_SEARCH_NO_ANSWER);
    EXPECT_EQ(status.nPort, 0);
    EXPECT_EQ(status.nSilent, 1);
}

// Application threads that call the library without pause: a probe waits
// only for the calls that were waiting when it asked.
TEST_F(Promise, ProbesGetTheirTurnBetweenDeviceCallsInTightLoops)
{
    e2e::Watchdog watchdog(60);
    VirtualPort port(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 6; ++i)
    {
        callers.emplace_back(
            [&stop]
            {
                MODEL_INFORMATION model;
                while (!stop)
                {
                    ZELPGetDeviceInformation(&model);
                }
            });
    }
    const auto start = Clock::now();
    const int connected = ZELPConnect(0, static_cast<unsigned>(Bound(3000).count()));
    const long took = MillisecondsSince(start);
    stop = true;
    for (std::thread& caller : callers)
    {
        caller.join();
    }
    EXPECT_EQ(connected, 1);
    EXPECT_LT(took, Bound(1000).count());
}

// Device calls queued for the lock do not hold a stop: the end of the
// connection waits only for the call under way.
TEST_F(Promise, FreeWaitsForTheCallUnderWayNotForTheQueue)
{
    VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    // Raw commands get no answer: each call waits its whole 200 ms.
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
    {
        callers.emplace_back(
            [&stop]
            {
                unsigned char command[1] = {0x7E};
                unsigned char reply[4];
                while (!stop)
                {
                    ZELPSendRawCommand(command, 1, reply, 4);
                }
            });
    }
    ASSERT_TRUE(port.device().waitForReceived(2, 2000ms)) << "the callers did not start";
    const auto start = Clock::now();
    ZELPFree();
    const long took = MillisecondsSince(start);
    stop = true;
    for (std::thread& caller : callers)
    {
        caller.join();
    }
    // At most two calls of 200 ms: the one under way, and the one a
    // connection thread that had only just started waited for before it
    // could watch its port.  Four queued callers would take 800 ms or more.
    EXPECT_LT(took, Bound(650).count()) << "ZELPFree waited for the queued calls";
}

// On the caller's own thread a signal handler that interrupts a transfer's
// wait fails the transfer: the call returns at once instead of waiting on.
void OnSignal(int) {}

// The state letter of thread `tid` in /proc ('S': asleep in the kernel).
char ThreadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '?';
}

TEST_F(Promise, AnInterruptedWaitOnTheCallersThreadFailsItsTransfer)
{
    VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    zelpvdev::ReplyShape late;
    late.delay = 150ms;
    port.device().setReplyShape(late);
    port.device().setRawHandler([](const zelpvdev::Bytes&) { return zelpvdev::Bytes(4, 0x42); });
    struct sigaction action = {};
    struct sigaction saved = {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &action, &saved), 0);
    std::atomic<int> result{-1};
    std::atomic<long> took{-1};
    std::atomic<pid_t> tid{0};
    std::thread caller(
        [&]
        {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            unsigned char command[1] = {0x7E};
            unsigned char reply[4] = {};
            const auto start = Clock::now();
            result = ZELPSendRawCommand(command, 1, reply, 4);
            took = MillisecondsSince(start);
        });
    ASSERT_TRUE(port.device().waitForReceived(1, 2000ms));
    // The command is out; the caller's next sleep is the wait for the reply.
    const auto deadline = Clock::now() + 2s;
    while (ThreadState(tid) != 'S' && Clock::now() < deadline)
    {
        std::this_thread::yield();
    }
    pthread_kill(caller.native_handle(), SIGUSR2);
    caller.join();
    sigaction(SIGUSR2, &saved, nullptr);
    EXPECT_EQ(result.load(), 1);
    EXPECT_LT(took.load(), 150) << "the wait went on after the signal";
}

} // namespace
