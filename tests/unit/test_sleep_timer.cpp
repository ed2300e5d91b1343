// Sleeping that resumes after signals, and the periodic signal timer.
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>

#include "test_support.h"

using zelp_test::Stopwatch;
using zelp_test::Watchdog;
using namespace std::chrono_literals;

namespace
{

// CreateTimer returns this value when it refuses a period. The cast is needed because timer_t is a
// pointer type in glibc.
const timer_t kNoTimer = reinterpret_cast<timer_t>(0);

// Shared by the handlers and the tests, so each test that reads the count sets it to zero first.
std::atomic<int> g_signalCount{0};
std::atomic<int> g_lastSigno{0};
// Used from a signal handler.  On ARMv5 (armel) an atomic int is lock-free
// through the kernel's helpers, which only the running program can tell
// (is_always_lock_free is false there, ATOMIC_INT_LOCK_FREE is 1).
static_assert(ATOMIC_INT_LOCK_FREE > 0, "used from a signal handler");

void CountingHandler(int signo, siginfo_t* info, void*)
{
    ++g_signalCount;
    // Without signal information the number is stored negated, so a comparison with the expected
    // positive signal number fails.
    g_lastSigno = info != nullptr ? info->si_signo : -signo;
}

void PlainCountingHandler(int)
{
    ++g_signalCount;
}

// Installs a counting handler the way an application would, without
// SA_RESTART, so an interrupted nanosleep really reports EINTR.
void InstallInterruptingHandler(int signo)
{
    struct sigaction action = {};
    action.sa_handler = PlainCountingHandler;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(signo, &action, nullptr), 0);
}

// Timers of this process as the kernel lists them, or -1 when it does not.
int CountProcessTimers()
{
    // Linux lists each POSIX timer of the process here, but not every kernel provides the file;
    // callers must treat -1 as unknown rather than as a count.
    std::ifstream timers("/proc/self/timers");
    if (!timers)
    {
        return -1;
    }
    int count = 0;
    std::string line;
    while (std::getline(timers, line))
    {
        // An entry spans several lines and only its first begins with ID:, so each timer is
        // counted once.
        if (line.rfind("ID:", 0) == 0)
        {
            ++count;
        }
    }
    return count;
}

// Sleeps about `ms` milliseconds on the monotonic clock, resuming after the
// timer's signals.
void PauseMs(long ms)
{
    // Split into seconds and nanoseconds because tv_nsec must stay below one second: 1500 ms
    // becomes 1 s and 500000000 ns.
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the unslept time back into pause, so each retry sleeps only the remainder
    // instead of starting over.
    while (nanosleep(&pause, &pause) == -1 && errno == EINTR)
    {
    }
}

// ---------------------------------------------------------------- SleepEx

class SleepDuration : public ::testing::TestWithParam<unsigned int>
{
};

TEST_P(SleepDuration, SleepsAtLeastTheRequestedTime)
{
    const unsigned int ms = GetParam();
    Stopwatch watch;
    SleepEx(ms);
    const long long elapsed = watch.ElapsedMs();
    // The lower bound has no tolerance, since a sleep may run late but never short; the 5 s above
    // it is slack for a busy machine.
    EXPECT_GE(elapsed, static_cast<long long>(ms));
    EXPECT_LT(elapsed, static_cast<long long>(ms) + 5000);
}

INSTANTIATE_TEST_SUITE_P(Durations, SleepDuration, ::testing::Values(1u, 500u, 1200u));

TEST(SleepEx, ZeroReturnsAtOnce)
{
    Stopwatch watch;
    SleepEx(0);
    EXPECT_LT(watch.ElapsedMs(), 500);
}

class SleepUnderSignals : public ::testing::TestWithParam<unsigned int>
{
};

TEST_P(SleepUnderSignals, ResumesAfterEachSignal)
{
    Watchdog dog("SleepEx under signals", 60s);
    const unsigned int ms = GetParam();
    InstallInterruptingHandler(SIGUSR1);
    g_signalCount = 0;

    std::atomic<bool> sleeping{false};
    std::atomic<bool> done{false};
    long long elapsed = -1;
    std::thread sleeper(
        [&]
        {
            sleeping = true;
            Stopwatch watch;
            SleepEx(ms);
            elapsed = watch.ElapsedMs();
            done = true;
        });
    while (!sleeping)
    {
        std::this_thread::yield();
    }
    int sent = 0;
    // The limit of 1000 signals, 20 ms apart, ends the loop after about 20 s even if the sleep
    // never finishes. A 500 ms sleep normally receives about 25 of them.
    while (!done && sent < 1000)
    {
        pthread_kill(sleeper.native_handle(), SIGUSR1);
        ++sent;
        PauseMs(20);
    }
    sleeper.join();
    // The default action of SIGUSR1 ends the process, so it is restored only after the sleeper has
    // been joined and no more signals are sent.
    signal(SIGUSR1, SIG_DFL);

    EXPECT_GE(g_signalCount.load(), 2) << "signals must reach the sleeping thread";
    EXPECT_GE(elapsed, static_cast<long long>(ms));
    EXPECT_LT(elapsed, static_cast<long long>(ms) + 5000);
}

INSTANTIATE_TEST_SUITE_P(Durations, SleepUnderSignals, ::testing::Values(500u, 1200u));

// ---------------------------------------------------------------- handler

TEST(CreateTimerSetHandler, InstallsAnInfoHandlerWithoutRestartOrReset)
{
    ASSERT_EQ(CreateTimerSetHandler(SIGUSR2, CountingHandler), 0);
    struct sigaction current = {};
    // A null new action makes sigaction a pure query, so the installed handler is read back
    // without being changed.
    ASSERT_EQ(sigaction(SIGUSR2, nullptr, &current), 0);
    EXPECT_NE(current.sa_flags & SA_SIGINFO, 0);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
    EXPECT_EQ(current.sa_flags & SA_RESETHAND, 0);
    EXPECT_EQ(current.sa_sigaction, &CountingHandler);
    EXPECT_EQ(sigismember(&current.sa_mask, SIGUSR1), 0);

    g_signalCount = 0;
    // raise returns only after the handler has run, so the count can be read directly. If the
    // handler were reset after its first use, the second raise would end the process.
    raise(SIGUSR2);
    raise(SIGUSR2);
    EXPECT_EQ(g_signalCount.load(), 2) << "the handler stays installed after a signal";
    EXPECT_EQ(g_lastSigno.load(), SIGUSR2);
    signal(SIGUSR2, SIG_DFL);
}

class RefusedHandlerSignal : public ::testing::TestWithParam<int>
{
};

TEST_P(RefusedHandlerSignal, ReturnsMinusOne)
{
    // Cleared first so that the EINVAL below must come from this call and not from an earlier one.
    errno = 0;
    EXPECT_EQ(CreateTimerSetHandler(GetParam(), CountingHandler), -1);
    EXPECT_EQ(errno, EINVAL);
}

// 0 and -1 are not signal numbers, and the system does not allow a handler for SIGKILL or SIGSTOP.
INSTANTIATE_TEST_SUITE_P(Signals, RefusedHandlerSignal, ::testing::Values(0, SIGKILL, SIGSTOP, -1));

// ---------------------------------------------------------------- timer

class TimerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        signo_ = SIGRTMIN + 1;
        // The handler must be in place before a test arms a timer, because the default action of a
        // real-time signal ends the process.
        ASSERT_EQ(CreateTimerSetHandler(signo_, CountingHandler), 0);
        g_signalCount = 0;
        g_lastSigno = 0;
    }
    void TearDown() override
    {
        // The timer is deleted before the handler is removed. The signal is then ignored rather
        // than set to its default, so an expiry still pending cannot end the process.
        if (timer_ != kNoTimer)
        {
            timer_delete(timer_);
        }
        signal(signo_, SIG_IGN);
    }

    int signo_ = 0;
    timer_t timer_ = kNoTimer;
};

TEST_F(TimerTest, QuarterSecondPeriodGivesAboutFourSignalsASecond)
{
    timer_ = CreateTimer(signo_, 250);
    ASSERT_NE(timer_, kNoTimer);
    Stopwatch watch;
    PauseMs(1500);
    const int count = g_signalCount.load();
    const long long elapsed = watch.ElapsedMs();
    // Six expiries fall in 1.5 s; a loaded machine may merge or delay some.
    EXPECT_GE(count, 3) << "over " << elapsed << " ms";
    // The upper bound catches a period that is too short; 1500 ms / 250 ms gives 6, with room for
    // a pause that overruns.
    EXPECT_LE(count, 8) << "over " << elapsed << " ms";
    EXPECT_EQ(g_lastSigno.load(), signo_);

    // The timer keeps going.
    const int before = g_signalCount.load();
    PauseMs(800);
    EXPECT_GT(g_signalCount.load(), before);
}

TEST_F(TimerTest, ZeroPeriodCreatesADisarmedTimer)
{
    timer_ = CreateTimer(signo_, 0);
    ASSERT_NE(timer_, kNoTimer);
    itimerspec setting = {};
    // Asking for the setting proves that the timer exists; an it_value of zero is how POSIX
    // reports a disarmed one.
    ASSERT_EQ(timer_gettime(timer_, &setting), 0) << "the result is a live timer";
    EXPECT_EQ(setting.it_value.tv_sec, 0);
    EXPECT_EQ(setting.it_value.tv_nsec, 0);
    PauseMs(700);
    EXPECT_EQ(g_signalCount.load(), 0);
}

TEST_F(TimerTest, ArmedTimerHasThePeriodAsIntervalAndFirstExpiry)
{
    timer_ = CreateTimer(signo_, 999);
    ASSERT_NE(timer_, kNoTimer);
    itimerspec setting = {};
    ASSERT_EQ(timer_gettime(timer_, &setting), 0);
    EXPECT_EQ(setting.it_interval.tv_sec, 0);
    // 999 ms is 999000000 ns, the longest whole-millisecond period that fits tv_nsec without using
    // the seconds field.
    EXPECT_EQ(setting.it_interval.tv_nsec, 999000000L);
    EXPECT_EQ(setting.it_value.tv_sec, 0);
    // it_value is the time left until the next expiry and is already counting down, so only its
    // sign can be checked.
    EXPECT_GT(setting.it_value.tv_nsec, 0);
}

class RefusedPeriod : public ::testing::TestWithParam<int>
{
};

TEST_P(RefusedPeriod, ReturnsZeroAndLeavesNoTimerBehind)
{
    const int before = CountProcessTimers();
    EXPECT_EQ(CreateTimer(SIGRTMIN + 2, GetParam()), kNoTimer);
    if (before >= 0)
    {
        EXPECT_EQ(CountProcessTimers(), before) << "a refused timer was not deleted";
    }
}

// 1000 is the first period past the accepted range. The larger ones straddle 32-bit limits once
// turned into nanoseconds: 2147 still fits a signed int and 2148 does not, while 4295 would wrap
// to 32704, which looks like a valid value.
INSTANTIATE_TEST_SUITE_P(Periods, RefusedPeriod,
                         ::testing::Values(1000, 1001, 2147, 2148, 5000, 4295, -1, -999, -2147,
                                           INT_MAX, INT_MIN));

// The platform may hand out 0 as the first timer identifier of a process;
// a created timer must still never be reported as 0.
TEST(CreateTimer, FirstTimerOfAProcessIsNotReportedAsFailure)
{
    // A forked child inherits no POSIX timers, so the one it creates is the first of its process
    // whatever earlier tests have done.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // A period of 0 leaves the timer disarmed, so no signal can arrive and disturb the exit
        // status.
        const timer_t timer = CreateTimer(SIGRTMIN + 1, 0);
        itimerspec setting;
        // _exit skips the exit handlers and output buffers copied from the parent, so the child
        // reports through its exit status alone.
        _exit(timer == kNoTimer ? 1 : (timer_gettime(timer, &setting) != 0 ? 2 : 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: reported 0; 2: not a live timer";
}

} // namespace
