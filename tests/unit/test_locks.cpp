// The critical section and its scope guard under real threads, and the API
// lock as the device calls use it.
#include "Event.h"
#include "SimpleCriticalSection.h"
#include "main.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"

using zelp_test::Stopwatch;
using zelp_test::Watchdog;
using namespace std::chrono_literals;

namespace
{

constexpr int kSignalled = 0;
constexpr int kTimedOut = 110;

// True when another thread can take and release `section` within
// `timeoutMs`, i.e. nobody holds it.  A thread left blocked is detached; the
// watchdog of the calling test ends the process if it matters.
bool IsFree(CSimpleCriticalSection& section, unsigned int timeoutMs = 5000)
{
    struct Flag
    {
        CAutoResetEvent event{false};
    };
    auto done = std::make_shared<Flag>(); // shared with a probe that may stay blocked
    std::thread probe(
        [&section, done]
        {
            CAutoCriticalSection guard(section);
            done->event.SetEvent();
        });
    const bool bFree = done->event.WaitTimeout(timeoutMs) == kSignalled;
    if (bFree)
    {
        probe.join();
    }
    else
    {
        probe.detach(); // still blocked in Lock()
    }
    return bFree;
}

TEST(CriticalSection, SecondThreadEntersOnlyAfterFirstHasLeft)
{
    Watchdog dog("two threads on one section", 30s);
    CSimpleCriticalSection section;
    CAutoResetEvent firstInside(false);
    CAutoResetEvent releaseFirst(false);
    CAutoResetEvent secondStarted(false);
    CAutoResetEvent secondInside(false);
    std::atomic<bool> firstLeaving{false};
    std::atomic<bool> secondSawFirstLeft{false};

    std::thread first(
        [&]
        {
            CAutoCriticalSection guard(section);
            firstInside.SetEvent();
            releaseFirst.Wait();
            firstLeaving = true;
        });
    firstInside.Wait();

    std::thread second(
        [&]
        {
            secondStarted.SetEvent();
            CAutoCriticalSection guard(section);
            secondSawFirstLeft = firstLeaving.load();
            secondInside.SetEvent();
        });
    secondStarted.Wait();
    // While the first thread holds the section the second cannot get in.
    EXPECT_EQ(secondInside.WaitTimeout(300), kTimedOut);

    releaseFirst.SetEvent();
    EXPECT_EQ(secondInside.WaitTimeout(10000), kSignalled);
    first.join();
    second.join();
    EXPECT_TRUE(secondSawFirstLeft.load());
}

TEST(CriticalSection, AtMostOneThreadInsideAtATime)
{
    Watchdog dog("four threads contending for one section", 60s);
    CSimpleCriticalSection section;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    long counter = 0; // guarded by `section` only
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < kRounds; ++i)
                {
                    CAutoCriticalSection guard(section);
                    if (++inside != 1)
                    {
                        ++overlaps;
                    }
                    ++counter;
                    --inside;
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

// Every way out of a guarded block releases the section.
enum class ExitPath
{
    EndOfBlock,
    EarlyReturn,
    Exception,
    BreakOutOfLoop
};

int GuardedBlock(CSimpleCriticalSection& section, ExitPath path)
{
    if (path == ExitPath::BreakOutOfLoop)
    {
        for (int i = 0; i < 3; ++i)
        {
            CAutoCriticalSection guard(section);
            if (i == 1)
            {
                break;
            }
        }
        return 3;
    }
    CAutoCriticalSection guard(section);
    if (path == ExitPath::EarlyReturn)
    {
        return 1;
    }
    if (path == ExitPath::Exception)
    {
        throw std::runtime_error("failure path");
    }
    return 0;
}

class GuardRelease : public ::testing::TestWithParam<ExitPath>
{
};

TEST_P(GuardRelease, SectionIsFreeAfterLeavingTheBlock)
{
    Watchdog dog("section left held by a guard", 30s);
    static CSimpleCriticalSection section; // outlives a probe left blocked
    try
    {
        GuardedBlock(section, GetParam());
    }
    catch (const std::runtime_error&)
    {
    }
    EXPECT_TRUE(IsFree(section));
    // And the same thread can take it again.
    CAutoCriticalSection guard(section);
}

INSTANTIATE_TEST_SUITE_P(Paths, GuardRelease,
                         ::testing::Values(ExitPath::EndOfBlock, ExitPath::EarlyReturn,
                                           ExitPath::Exception, ExitPath::BreakOutOfLoop));

TEST(CriticalSection, GuardHoldsTheSectionForItsLifetime)
{
    Watchdog dog("guard lifetime", 30s);
    static CSimpleCriticalSection section;
    {
        CAutoCriticalSection guard(section);
        EXPECT_FALSE(IsFree(section, 300));
        // The probe is still blocked in Lock(); it gets the section below.
    }
    EXPECT_TRUE(IsFree(section));
}

// Library unload destroys the API lock whoever holds it: that must neither
// block nor fail.
TEST(CriticalSection, DestroyingAHeldSectionReturnsAtOnce)
{
    Watchdog dog("destroying a held section", 20s);
    alignas(CSimpleCriticalSection) static unsigned char storage[sizeof(CSimpleCriticalSection)];
    auto* section = new (storage) CSimpleCriticalSection();
    CAutoResetEvent held(false);
    CAutoResetEvent finish(false);
    std::thread holder(
        [&]
        {
            section->Lock(); // never unlocked: the holder ends with it held
            held.SetEvent();
            finish.Wait();
        });
    held.Wait();
    Stopwatch watch;
    section->~CSimpleCriticalSection();
    EXPECT_LT(watch.ElapsedMs(), 1000);
    finish.SetEvent();
    holder.join();

    // Held by the destroying thread itself.  Fresh storage: the section above
    // is still held by the ended thread, and a new mutex at its address would
    // look to a thread checker like a second lock of that one.
    alignas(CSimpleCriticalSection) static unsigned char ownStorage[sizeof(CSimpleCriticalSection)];
    auto* own = new (ownStorage) CSimpleCriticalSection();
    own->Lock();
    own->~CSimpleCriticalSection();
}

// ---------------------------------------------------------------- API lock

TEST(ApiLock, DeviceCallWaitsForTheLockAndVersionDoesNot)
{
    Watchdog dog("device call against a held API lock", 30s);
    CAutoResetEvent versionDone(false);
    CAutoResetEvent queryDone(false);
    std::atomic<int> version{0};
    std::atomic<int> queryResult{-1};
    std::thread versionThread;
    std::thread queryThread;
    {
        CAutoCriticalSection guard(g_APICriticalSection);
        versionThread = std::thread(
            [&]
            {
                version = ZELPGetVersion();
                versionDone.SetEvent();
            });
        queryThread = std::thread(
            [&]
            {
                MODEL_INFORMATION info;
                queryResult = ZELPGetDeviceInformation(&info);
                queryDone.SetEvent();
            });
        EXPECT_EQ(versionDone.WaitTimeout(10000), kSignalled);
        EXPECT_EQ(queryDone.WaitTimeout(300), kTimedOut) << "ran while the API lock was held";
    }
    EXPECT_EQ(queryDone.WaitTimeout(10000), kSignalled);
    versionThread.join();
    queryThread.join();
    EXPECT_EQ(version.load(), 16777473);
    EXPECT_EQ(queryResult.load(), 1);
}

TEST(ApiLock, EarlyReturnOfADeviceCallReleasesTheLock)
{
    Watchdog dog("API lock after an early return", 30s);
    EXPECT_EQ(ZELPGetDeviceInformation(nullptr), 0);
    EXPECT_EQ(ZELPGetHWInformation(nullptr), 0);
    EXPECT_TRUE(IsFree(g_APICriticalSection));
    HW_INFORMATION hw;
    EXPECT_EQ(ZELPGetHWInformation(&hw), 1);
}

} // namespace
