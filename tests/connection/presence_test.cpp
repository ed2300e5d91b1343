// The connection follows the device itself: a port that hangs up ends the
// connection at once, a node that appears ends the search pause at once, and
// no report is lost or invented across unplugs, re-plugs, start requests
// and restarts.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "Device.h"
#include "main.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace
{

using e2e::Bound;
using e2e::Clock;
using e2e::DescriptorOpenOn;
using e2e::Reports;
using zelpvdev::VirtualPort;
using namespace std::chrono_literals;

// What the library's state was when each report arrived.
struct StateAtReport
{
    bool connected;
    int fd;
    Clock::time_point when;
};

class StateRecorder
{
  public:
    static StateRecorder& Get()
    {
        static StateRecorder instance;
        return instance;
    }
    static void Callback(bool connected)
    {
        Get().Add({connected, g_hDevice.load(), Clock::now()});
        Reports::Callback(connected);
    }
    void Add(const StateAtReport& state)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.push_back(state);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_states.clear();
    }
    StateAtReport At(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_states.at(i);
    }

  private:
    std::mutex m_mutex;
    std::vector<StateAtReport> m_states;
};

class Presence : public e2e::LibraryTest
{
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        if (IsSkipped())
        {
            return;
        }
        StateRecorder::Get().Clear();
    }

    static bool ReadingWorks()
    {
        double value = 0;
        return ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, &value) == 0 &&
               value == 4.66;
    }
};

std::chrono::milliseconds Between(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from);
}

TEST_F(Presence, UnplugIsReportedAtOnceWithThePortClosed)
{
    VirtualPort port(0);
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&StateRecorder::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));
    const std::string slave = port.slavePath();

    const auto unplugged = Clock::now();
    port.unplug();
    ASSERT_TRUE(reports.WaitCount(2, 5.0)) << reports.Pattern();
    const StateAtReport report = StateRecorder::Get().At(1);
    EXPECT_FALSE(report.connected);
    EXPECT_LT(Between(unplugged, report.when), Bound(300));
    EXPECT_EQ(report.fd, -1) << "the false report came with the port still open";
    EXPECT_FALSE(DescriptorOpenOn(slave));
}

// A static /dev: the node of the same name is back before any listing could
// miss it.  Only the hang-up of the old port tells the library.
class ReplugAfterGap : public Presence, public ::testing::WithParamInterface<int>
{
};

TEST_P(ReplugAfterGap, GivesFalseThenTrueAndCommandsWork)
{
    VirtualPort port(0);
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));

    port.unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
    port.plug();
    ASSERT_TRUE(reports.WaitCount(3, 5.0)) << reports.Pattern();
    EXPECT_EQ(reports.Pattern(), "TFT");
    EXPECT_TRUE(ReadingWorks());
}

INSTANTIATE_TEST_SUITE_P(Gaps, ReplugAfterGap, ::testing::Values(100, 300, 700),
                         [](const ::testing::TestParamInfo<int>& info)
                         { return std::to_string(info.param) + "ms"; });

TEST_F(Presence, StartRequestsInATightLoopLoseNoUnplug)
{
    e2e::Watchdog watchdog(100);
    VirtualPort port(0);
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));

    std::atomic<bool> stop{false};
    std::thread starter(
        [&]
        {
            while (!stop)
            {
                ZELPInit(&Reports::Callback);
                std::this_thread::sleep_for(100us);
            }
        });
    constexpr int kCycles = 50;
    for (int cycle = 1; cycle <= kCycles && !HasFailure(); ++cycle)
    {
        port.unplug();
        EXPECT_TRUE(reports.WaitCount(2 * cycle, 10.0))
            << "unplug " << cycle << " was not reported: " << reports.Pattern();
        port.plug();
        EXPECT_TRUE(reports.WaitCount(2 * cycle + 1, 10.0))
            << "re-plug " << cycle << " was not reported: " << reports.Pattern();
    }
    stop = true;
    starter.join();
    std::string expected = "T";
    for (int cycle = 0; cycle < kCycles; ++cycle)
    {
        expected += "FT";
    }
    EXPECT_EQ(reports.Pattern(), expected);
}

// The connection thread is held in its true report while an end request
// (as the monitor makes one) and then a start request arrive: the start
// request must not discard the end request.
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
bool g_holding = false;
bool g_held = false;

void HoldingCallback(bool connected)
{
    Reports::Callback(connected);
    std::unique_lock<std::mutex> lock(g_holdMutex);
    if (connected && g_holding)
    {
        g_held = true;
        g_holdChanged.notify_all();
        g_holdChanged.wait(lock, [] { return !g_holding; });
    }
}

TEST_F(Presence, StartRequestKeepsTheRunningConnectionsEndRequest)
{
    VirtualPort port(0);
    Reports& reports = Reports::Get();
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_holding = true;
        g_held = false;
    }
    ASSERT_TRUE(ZELPInit(&HoldingCallback));
    {
        std::unique_lock<std::mutex> lock(g_holdMutex);
        ASSERT_TRUE(g_holdChanged.wait_for(lock, 5s, [] { return g_held; }));
    }
    ReconnectDevice();
    EXPECT_TRUE(ZELPInit(&HoldingCallback));
    {
        std::lock_guard<std::mutex> lock(g_holdMutex);
        g_holding = false;
    }
    g_holdChanged.notify_all();
    ASSERT_TRUE(reports.WaitCount(3, 5.0)) << "the end request was lost: " << reports.Pattern();
    EXPECT_EQ(reports.Pattern(), "TFT");
}

// Restarts with the device present: each session reports its connection
// once, and nothing of the session before it ends the new one.
class Restarts : public Presence, public ::testing::WithParamInterface<int>
{
};

TEST_P(Restarts, EachRestartGivesExactlyOneTrueReport)
{
    e2e::Watchdog watchdog(110);
    const auto deafFor = std::chrono::milliseconds(GetParam());
    // Outlives the port: the device's thread reads it until the port is gone.
    std::atomic<int64_t> deafUntil{0};
    VirtualPort port(0);
    port.device().setInterceptor(
        [&](const zelpvdev::Bytes& request) -> std::optional<zelpvdev::Bytes>
        {
            const bool deaf = Clock::now().time_since_epoch().count() < deafUntil.load();
            if (deaf && zelpvdev::classify(request) == zelpvdev::RequestKind::Identity)
            {
                return zelpvdev::Bytes{};
            }
            return std::nullopt;
        });
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));

    for (int restart = 1; restart <= 10 && !HasFailure(); ++restart)
    {
        deafUntil = (Clock::now() + deafFor).time_since_epoch().count();
        ZELPFree();
        reports.Clear();
        const auto started = Clock::now();
        ASSERT_TRUE(ZELPInit(&Reports::Callback));
        ASSERT_TRUE(reports.WaitCount(1, 6.0)) << "restart " << restart << ": no report in 6 s";
        EXPECT_LT(Between(started, reports.Snapshot()[0].when), 6s);
        // Long enough for a check of the session before to strike.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(reports.Pattern(), "T") << "restart " << restart;
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, Restarts, ::testing::Values(0, 2500),
                         [](const ::testing::TestParamInfo<int>& info)
                         {
                             return info.param == 0
                                        ? std::string("AnswersAtOnce")
                                        : "IgnoresIdentityFor" + std::to_string(info.param) + "ms";
                         });

TEST_F(Presence, DevicePluggedInWhileSearchingIsFoundAtOnce)
{
    VirtualPort port(0, nullptr, false);
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    // Wait until a pass has found nothing: the thread is in its pause.
    ZELP_SEARCH_STATUS status{};
    const auto deadline = Clock::now() + 5s;
    while ((ZELPGetSearchStatus(&status), status.nResult != ZELP_SEARCH_NO_NODE) &&
           Clock::now() < deadline)
    {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(status.nResult, ZELP_SEARCH_NO_NODE);
    std::this_thread::sleep_for(100ms);

    const auto plugged = Clock::now();
    port.plug();
    ASSERT_TRUE(reports.WaitCount(1, 5.0));
    EXPECT_LT(Between(plugged, reports.Snapshot()[0].when), Bound(300));
    EXPECT_TRUE(ReadingWorks());
}

// A fixed port waits for its own node: a device on another node never wakes
// its search, nor is it taken.
TEST_F(Presence, FixedPortIgnoresOtherNodes)
{
    VirtualPort other(1);
    VirtualPort mine(0);
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInitPort(0, &Reports::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));
    mine.unplug();
    ASSERT_TRUE(reports.WaitCount(2, 5.0));
    other.unplug();
    other.plug();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(reports.Pattern(), "TF") << "connected to another node";
    mine.plug();
    ASSERT_TRUE(reports.WaitCount(3, 5.0));
    char path[] = "/dev/ttyACM0";
    EXPECT_TRUE(DeviceCheckPath(path));
}

} // namespace
