// Auto-reset and manual-reset events and the polling multi-event wait, under
// real threads.
#include "Event.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <time.h>
#include <vector>

#include "test_support.h"

using zelp_test::Stopwatch;
using zelp_test::Watchdog;
using namespace std::chrono_literals;

namespace
{

// WaitForMultipleObjects returns the index of the event it took, so a result of 0 there means the
// first event, while 110 is its refusal value as well as the time-out value of WaitTimeout.
constexpr int kSignalled = 0;
constexpr int kTimedOut = 110;
constexpr unsigned int kInfinite = 0xFFFFFFFFu;

// "At once": far below any time-out used here, far above scheduling noise.
constexpr long long kPromptMs = 1000;

// Sleeps until the wall clock is `fraction` of the way into its current second.
void AlignToWallClockFraction(double fraction)
{
    // Sleeps forward only. With a fraction of 0.3 and a clock at 0.8 s into its second, delta is
    // -500000000 ns, which becomes 500000000 ns, so the function returns 0.3 s into the next
    // second.
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const long target = static_cast<long>(fraction * 1e9);
    long delta = target - now.tv_nsec;
    if (delta < 0)
    {
        delta += 1000000000L;
    }
    // Zero whole seconds are enough: for a fraction below 1, delta stays under 1000000000, which
    // is also the limit nanosleep accepts for the nanosecond field.
    timespec pause{0, delta};
    nanosleep(&pause, nullptr);
}

// ---------------------------------------------------------------- polling

TEST(AutoResetEvent, PollOfSetEventConsumesIt)
{
    CAutoResetEvent event(false);
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
    event.SetEvent();
    // A successful poll has the side effect of clearing the event, so the order of these three
    // polls matters: unset, set and consumed, unset again.
    EXPECT_EQ(event.WaitTimeout(0), kSignalled);
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
}

TEST(ManualResetEvent, PollLeavesItSetUntilReset)
{
    CManualResetEvent event(false);
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
    event.SetEvent();
    EXPECT_EQ(event.WaitTimeout(0), kSignalled);
    EXPECT_EQ(event.WaitTimeout(0), kSignalled);
    event.ResetEvent();
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
}

TEST(AutoResetEvent, ResetClearsASetEvent)
{
    CAutoResetEvent event(true);
    event.ResetEvent();
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
}

TEST(AutoResetEvent, InitiallySetReleasesOneWait)
{
    // Wait() takes no time-out, so an event that is wrongly unset would block the test for good.
    // The watchdog puts a limit on that.
    Watchdog dog("Wait on an initially set auto-reset event", 10s);
    CAutoResetEvent event(true);
    Stopwatch watch;
    event.Wait();
    EXPECT_LT(watch.ElapsedMs(), kPromptMs);
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut) << "Wait must consume the state";
}

TEST(ManualResetEvent, InitiallySetStaysSetAfterWait)
{
    Watchdog dog("Wait on an initially set manual-reset event", 10s);
    CManualResetEvent event(true);
    // The second Wait returns only if the first one left the state alone; an event that reset
    // itself would block here until the watchdog steps in.
    event.Wait();
    event.Wait();
    EXPECT_EQ(event.WaitTimeout(0), kSignalled);
}

TEST(AutoResetEvent, TwoSetsCountAsOne)
{
    Watchdog dog("two sets, then waits", 20s);
    CAutoResetEvent event(false);
    event.SetEvent();
    event.SetEvent();
    event.Wait();
    // The second set left nothing behind: the next wait blocks.
    EXPECT_EQ(event.WaitTimeout(200), kTimedOut);

    // Shows that the doubled set did not leave the event stuck. It does not matter whether the
    // setter runs before or after Wait() starts, because a set is remembered until a wait consumes
    // it.
    std::thread setter([&] { event.SetEvent(); });
    event.Wait();
    setter.join();
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
}

TEST(AutoResetEvent, TimedWaitThatSucceedsConsumesTheState)
{
    CAutoResetEvent event(false);
    event.SetEvent();
    // The event is already set, so this call does not need its 1000 ms. It checks that a wait with
    // a non-zero time-out consumes the state just as a poll does.
    EXPECT_EQ(event.WaitTimeout(1000), kSignalled);
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
}

TEST(ManualResetEvent, TimedWaitThatSucceedsKeepsTheState)
{
    CManualResetEvent event(false);
    event.SetEvent();
    EXPECT_EQ(event.WaitTimeout(1000), kSignalled);
    EXPECT_EQ(event.WaitTimeout(0), kSignalled);
}

// ---------------------------------------------------------------- threads

TEST(AutoResetEvent, SetFromAnotherThreadWakesBlockedWait)
{
    Watchdog dog("Wait woken from another thread", 20s);
    CAutoResetEvent event(false);
    // Handshake that tells the main thread the waiter is running. It is signalled just before
    // event.Wait(), so the set may come slightly before the waiter blocks; the remembered state
    // lets the wait return in that case too.
    CAutoResetEvent waiting(false);
    std::atomic<bool> returned{false};
    std::thread waiter(
        [&]
        {
            waiting.SetEvent();
            event.Wait();
            returned = true;
        });
    waiting.Wait();
    event.SetEvent();
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut) << "the woken waiter consumes the state";
}

TEST(AutoResetEvent, EachSetReleasesExactlyOneOfTwoWaiters)
{
    Watchdog dog("two waiters on one auto-reset event", 30s);
    CAutoResetEvent event(false);
    // Auto-reset, so each successful wait on it stands for a new release. Two releases close
    // together could merge into one, which is why count is checked as well.
    CAutoResetEvent released(false);
    std::atomic<int> count{0};
    auto waiter = [&]
    {
        event.Wait();
        ++count;
        released.SetEvent();
    };
    std::thread first(waiter);
    std::thread second(waiter);

    event.SetEvent();
    ASSERT_EQ(released.WaitTimeout(10000), kSignalled);
    // The other waiter stays blocked: nothing further is released.
    EXPECT_EQ(released.WaitTimeout(300), kTimedOut);
    // Read only after the 300 ms of silence, so a second waiter let through by the same set would
    // have had time to raise the count to 2.
    EXPECT_EQ(count.load(), 1);

    // The second set is what frees the remaining waiter; without it one of the two joins below
    // would never return.
    event.SetEvent();
    ASSERT_EQ(released.WaitTimeout(10000), kSignalled);
    first.join();
    second.join();
    EXPECT_EQ(count.load(), 2);
    EXPECT_EQ(event.WaitTimeout(0), kTimedOut);
}

TEST(ManualResetEvent, SetFromAnotherThreadWakesWaitAndStaysSet)
{
    Watchdog dog("manual-reset Wait woken from another thread", 20s);
    CManualResetEvent event(false);
    CAutoResetEvent waiting(false);
    std::thread waiter(
        [&]
        {
            waiting.SetEvent();
            event.Wait();
        });
    waiting.Wait();
    event.SetEvent();
    waiter.join();
    EXPECT_EQ(event.WaitTimeout(0), kSignalled);
}

TEST(ManualResetEvent, SetReleasesEveryBlockedWaiter)
{
    Watchdog dog("two waiters on one manual-reset event", 20s);
    CManualResetEvent event(false);
    std::atomic<int> started{0};
    // Starts at -1, which is neither of the two expected return values, so a thread that never
    // stored its result cannot pass as signalled.
    std::atomic<int> results[2] = {{-1}, {-1}};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
    {
        // The index is captured by value because the loop changes i while the threads are already
        // running; everything else is shared by reference.
        waiters.emplace_back(
            [&, i]
            {
                ++started;
                results[i] = event.WaitTimeout(10000);
            });
    }
    // Both threads have started once this loop ends, but one may not have reached its wait yet.
    // That is harmless, since a manual-reset event stays set and also releases a late arrival.
    while (started.load() < 2)
    {
        std::this_thread::yield();
    }
    event.SetEvent();
    for (auto& waiter : waiters)
    {
        waiter.join();
    }
    EXPECT_EQ(results[0].load(), kSignalled);
    EXPECT_EQ(results[1].load(), kSignalled);
}

// ---------------------------------------------------------------- time-outs

// The deadline counts from the call itself, whatever part of the current
// wall-clock second has passed.
class UnsetEventTimeout : public ::testing::TestWithParam<double>
{
};

TEST_P(UnsetEventTimeout, WaitsItsFullLengthWheneverItStarts)
{
    CAutoResetEvent autoEvent(false);
    CManualResetEvent manualEvent(false);
    // The base-class pointers put both kinds of event through the same check. The clock is aligned
    // again for each one, because the previous wait has moved it on by at least its own length.
    CEvent* events[] = {&autoEvent, &manualEvent};
    for (CEvent* event : events)
    {
        AlignToWallClockFraction(GetParam());
        Stopwatch watch;
        EXPECT_EQ(event->WaitTimeout(200), kTimedOut);
        const long long elapsed = watch.ElapsedMs();
        // The lower bound leaves 20 ms of tolerance below the requested 200 ms; the upper bound is
        // wide so that a loaded machine does not fail the test.
        EXPECT_GE(elapsed, 180);
        EXPECT_LT(elapsed, 5000);
    }
}

// With a 200 ms wait, the starts up to 0.75 end within the same second (0.75 + 0.2 = 0.95), while
// 0.9 and 0.97 run into the next one (0.9 + 0.2 = 1.1), where the deadline must carry into its
// seconds.
INSTANTIATE_TEST_SUITE_P(SecondFractions, UnsetEventTimeout,
                         ::testing::Values(0.02, 0.3, 0.5, 0.75, 0.9, 0.97));

TEST(EventTimeout, LongerThanOneSecondWaitsFullLength)
{
    CAutoResetEvent event(false);
    Stopwatch watch;
    // 1700 ms has both a whole second and a 700 ms remainder; dropping either part would end the
    // wait well before the 1650 ms bound.
    EXPECT_EQ(event.WaitTimeout(1700), kTimedOut);
    const long long elapsed = watch.ElapsedMs();
    EXPECT_GE(elapsed, 1650);
    EXPECT_LT(elapsed, 8000);
}

TEST(EventTimeout, SetEventIsReportedAtOnceWhateverTheTimeout)
{
    CAutoResetEvent autoEvent(true);
    CManualResetEvent manualEvent(true);
    // One stopwatch covers both waits, so together they must finish within kPromptMs although each
    // was allowed 5000 ms.
    Stopwatch watch;
    EXPECT_EQ(autoEvent.WaitTimeout(5000), kSignalled);
    EXPECT_EQ(manualEvent.WaitTimeout(5000), kSignalled);
    EXPECT_LT(watch.ElapsedMs(), kPromptMs);
}

TEST(EventTimeout, SetDuringTimedWaitEndsItEarly)
{
    Watchdog dog("timed wait woken from another thread", 30s);
    CAutoResetEvent event(false);
    CAutoResetEvent waiting(false);
    // Plain variables suffice here: the waiter writes them and the main thread reads them only
    // after join(), which orders the two accesses.
    int result = -1;
    long long elapsed = -1;
    std::thread waiter(
        [&]
        {
            waiting.SetEvent();
            Stopwatch watch;
            result = event.WaitTimeout(20000);
            elapsed = watch.ElapsedMs();
        });
    waiting.Wait();
    event.SetEvent();
    waiter.join();
    EXPECT_EQ(result, kSignalled);
    EXPECT_LT(elapsed, 10000);
}

TEST(EventTimeout, EventIsUsableAfterTimingOut)
{
    Watchdog dog("re-use after a time-out", 30s);
    CAutoResetEvent event(false);
    EXPECT_EQ(event.WaitTimeout(300), kTimedOut);

    // The lock was released: the same thread can set and poll it.
    event.SetEvent();
    EXPECT_EQ(event.WaitTimeout(0), kSignalled);

    // The poll above consumed the state, so this wait has to run out again. A second time-out
    // followed by a set from another thread shows that repeated time-outs leave the event working.
    EXPECT_EQ(event.WaitTimeout(300), kTimedOut);
    std::thread setter([&] { event.SetEvent(); });
    Stopwatch watch;
    EXPECT_EQ(event.WaitTimeout(3000), kSignalled);
    EXPECT_LT(watch.ElapsedMs(), 3000);
    setter.join();
}

// A time-out whose microsecond count does not fit 32 bits must not wrap into
// a short wait (4295467 ms would wrap to about half a second).
TEST(EventTimeout, TimeoutBeyond32BitMicrosecondsDoesNotWrap)
{
    Watchdog dog("wait with a very long time-out", 30s);
    CAutoResetEvent event(false);
    // Atomic because the main thread reads it while the waiter may still be running, unlike a
    // result that is read only after the join.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = event.WaitTimeout(4295467u); });
    CAutoResetEvent pause(false);
    // The pause event is never set, so this wait serves as a 1.5 s sleep. In 32 bits 4295467000 us
    // would wrap to 499704 us, so a wrapped wait would have ended long before the check below.
    EXPECT_EQ(pause.WaitTimeout(1500), kTimedOut);
    EXPECT_EQ(result.load(), -1) << "the wait ended early";
    event.SetEvent();
    waiter.join();
    EXPECT_EQ(result.load(), kSignalled);
}

// ---------------------------------------------------------------- multi-wait

struct RefusedMode
{
    // Also becomes the suffix of the test name, so it must be unique within the suite and hold
    // only characters that gtest accepts there.
    const char* name;
    unsigned int count;
    int waitAll;
    unsigned int timeout;
};

// gtest finds this overload through the argument's type and uses it in failure messages; without
// it the struct would be printed as raw bytes.
void PrintTo(const RefusedMode& mode, std::ostream* os)
{
    *os << mode.name;
}

class WaitForMultipleObjectsRefusal : public ::testing::TestWithParam<RefusedMode>
{
};

TEST_P(WaitForMultipleObjectsRefusal, Returns110AtOnceAndTouchesNoEvent)
{
    Watchdog dog("refused WaitForMultipleObjects", 10s);
    const RefusedMode& mode = GetParam();
    // Both events start set, so a call that was not refused would return 0 and consume the first
    // one. The two polls at the end prove that neither was touched.
    CAutoResetEvent first(true);
    CAutoResetEvent second(true);
    CEvent* events[] = {&first, &second};
    Stopwatch watch;
    EXPECT_EQ(WaitForMultipleObjects(mode.count, events, mode.waitAll, mode.timeout), kTimedOut);
    EXPECT_LT(watch.ElapsedMs(), kPromptMs);
    EXPECT_EQ(first.WaitTimeout(0), kSignalled);
    EXPECT_EQ(second.WaitTimeout(0), kSignalled);
}

// The accepted calls in the tests below use a non-zero count, waitAll 0 and an infinite time-out.
// Each case here departs from that in at least one respect; even a zero time-out is refused rather
// than treated as a poll.
INSTANTIATE_TEST_SUITE_P(Modes, WaitForMultipleObjectsRefusal,
                         ::testing::Values(RefusedMode{"WaitAll", 2, 1, kInfinite},
                                           RefusedMode{"FiveSecondTimeout", 2, 0, 5000},
                                           RefusedMode{"ZeroTimeout", 2, 0, 0},
                                           RefusedMode{"WaitAllWithTimeout", 2, 1, 5000},
                                           RefusedMode{"NoEvents", 0, 0, kInfinite}),
                         [](const ::testing::TestParamInfo<RefusedMode>& info)
                         { return info.param.name; });

TEST(WaitForMultipleObjects, LowestSetIndexWinsAndOnlyItIsConsumed)
{
    Watchdog dog("WaitForMultipleObjects over set events", 10s);
    CAutoResetEvent e0(false);
    CAutoResetEvent e1(true);
    CAutoResetEvent e2(true);
    CEvent* events[] = {&e0, &e1, &e2};
    // Index 0 is unset, so the first call takes e1 and returns 1. With e1 consumed, the second
    // call finds only e2 and returns 2. Had the first call cleared e2 as well, the second would
    // wait forever.
    EXPECT_EQ(WaitForMultipleObjects(3, events, 0, kInfinite), 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, 0, kInfinite), 2);
    EXPECT_EQ(e0.WaitTimeout(0), kTimedOut);
    EXPECT_EQ(e1.WaitTimeout(0), kTimedOut);
    EXPECT_EQ(e2.WaitTimeout(0), kTimedOut);
}

TEST(WaitForMultipleObjects, LaterEventsKeepTheirState)
{
    Watchdog dog("WaitForMultipleObjects over mixed events", 10s);
    CManualResetEvent manual(true);
    CAutoResetEvent later(true);
    CEvent* events[] = {&manual, &later};
    // The manual-reset event at index 0 is still set on the second call and wins again, so a set
    // event in front keeps later ones from being reported.
    EXPECT_EQ(WaitForMultipleObjects(2, events, 0, kInfinite), 0);
    EXPECT_EQ(WaitForMultipleObjects(2, events, 0, kInfinite), 0)
        << "a manual-reset event stays set";
    EXPECT_EQ(later.WaitTimeout(0), kSignalled) << "the later event was not polled";
}

TEST(WaitForMultipleObjects, SetFromAnotherThreadWakesIt)
{
    Watchdog dog("WaitForMultipleObjects waiting for another thread", 20s);
    CAutoResetEvent e0(false);
    CManualResetEvent e1(false);
    CAutoResetEvent e2(false);
    CEvent* events[] = {&e0, &e1, &e2};
    CAutoResetEvent waiting(false);
    std::atomic<int> result{-1};
    std::thread waiter(
        [&]
        {
            waiting.SetEvent();
            result = WaitForMultipleObjects(3, events, 0, kInfinite);
        });
    waiting.Wait();
    // Only the last event is set, so the wait must look past two unset ones, of both kinds, to
    // return 2. The polls afterwards show that it consumed e2 and left the others unset.
    e2.SetEvent();
    waiter.join();
    EXPECT_EQ(result.load(), 2);
    EXPECT_EQ(e2.WaitTimeout(0), kTimedOut);
    EXPECT_EQ(e0.WaitTimeout(0), kTimedOut);
    EXPECT_EQ(e1.WaitTimeout(0), kTimedOut);
}

} // namespace
