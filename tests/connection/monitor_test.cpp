// The presence monitor observed from outside: it reads /dev in-process, and
// every look it takes is seen here as the close of /dev itself after a read
// (inotify on this test's private /dev).  The node is hidden and shown by
// renaming it, so the port itself never hangs up and only the looks can tell.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "Device.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <memory>

namespace
{

using e2e::Clock;
using e2e::Reports;
using zelpvdev::VirtualPort;

constexpr double kUnplugBoundSeconds = 8.0;
// Looks of one check follow each other within 500 ms; checks are 1.2 s apart.
constexpr double kCheckGapSeconds = 0.8;

const char* const kNode = "/dev/ttyACM0";
const char* const kHidden = "/dev/zelp-test-hidden";

// Records the monitor's looks at /dev, and runs `after(n)` on its own thread
// once look n (from 1) has read the directory and closed it again, so that
// the next look sees whatever `after` made of /dev.
class LookWatch
{
  public:
    explicit LookWatch(std::function<void(size_t)> after = nullptr) : after_(std::move(after))
    {
        fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        // The opens are watched too: inotify folds identical events that
        // follow each other unread, and back-to-back looks would be one.
        if (fd_ == -1 ||
            inotify_add_watch(fd_, "/dev", IN_OPEN | IN_CLOSE_NOWRITE | IN_ONLYDIR) == -1)
        {
            ADD_FAILURE() << "inotify on /dev: " << std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { Run(); });
    }
    ~LookWatch() { Stop(); }

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
        {
            thread_.join();
        }
        if (fd_ != -1)
        {
            close(fd_);
            fd_ = -1;
        }
    }

    std::vector<Clock::time_point> Looks()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return looks_;
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return looks_.size();
    }
    bool WaitCount(size_t count, double seconds)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return looks_.size() >= count; });
    }

  private:
    void Run()
    {
        alignas(inotify_event) char buffer[4096];
        while (!stop_)
        {
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, 20) != 1)
            {
                continue;
            }
            const ssize_t n = read(fd_, buffer, sizeof(buffer));
            for (ssize_t offset = 0; offset < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                // The watched directory itself has no name.
                if (event->len == 0 && (event->mask & IN_CLOSE_NOWRITE) != 0)
                {
                    size_t count;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        looks_.push_back(Clock::now());
                        count = looks_.size();
                    }
                    changed_.notify_all();
                    if (after_)
                    {
                        after_(count);
                    }
                }
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::function<void(size_t)> after_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> looks_;
};

void Hide()
{
    rename(kNode, kHidden);
}

void Show()
{
    rename(kHidden, kNode);
}

// Splits look times into checks: a gap longer than kCheckGapSeconds starts a
// new check.
std::vector<std::vector<Clock::time_point>> Checks(const std::vector<Clock::time_point>& looks)
{
    std::vector<std::vector<Clock::time_point>> checks;
    for (const Clock::time_point& look : looks)
    {
        if (checks.empty() ||
            std::chrono::duration<double>(look - checks.back().back()).count() > kCheckGapSeconds)
        {
            checks.emplace_back();
        }
        checks.back().push_back(look);
    }
    return checks;
}

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class Monitor : public e2e::LibraryTest
{
  protected:
    void SetUp() override
    {
        LibraryTest::SetUp();
        if (IsSkipped())
        {
            return;
        }
        port_ = std::make_unique<VirtualPort>(0);
    }
    void TearDown() override
    {
        // The library ends before the watch and the names it looks at.
        ZELPFree();
        if (watch_)
        {
            watch_->Stop();
        }
        Show();
        for (const std::string& extra : extras_)
        {
            unlink(extra.c_str());
        }
        port_.reset();
    }

    void Connect(std::function<void(size_t)> after = nullptr)
    {
        watch_ = std::make_unique<LookWatch>(std::move(after));
        ASSERT_TRUE(ZELPInit(&Reports::Callback));
        ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0)) << "no connection reported";
    }

    // An entry in /dev that is no node of any device.
    void AddEntry(const std::string& name)
    {
        const std::string path = "/dev/" + name;
        const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_NE(fd, -1) << path << ": " << std::strerror(errno);
        close(fd);
        extras_.push_back(path);
    }

    std::unique_ptr<VirtualPort> port_;
    std::unique_ptr<LookWatch> watch_;
    std::vector<std::string> extras_;
};

TEST_F(Monitor, EachCheckLooksThreeTimesAndAPresentNodeStaysConnected)
{
    Connect();
    ASSERT_TRUE(watch_->WaitCount(10, 30.0)) << "the monitor made too few looks";
    const Clock::time_point connectedAt = Reports::Get().Snapshot().at(0).when;
    const auto looks = watch_->Looks();

    EXPECT_GE(Seconds(connectedAt, looks.front()), 0.9)
        << "the first check waits a settling second";
    const auto checks = Checks(looks);
    ASSERT_GE(checks.size(), 3u);
    // The last check may still be under way.
    for (size_t i = 0; i + 1 < checks.size(); ++i)
    {
        EXPECT_EQ(checks[i].size(), 3u) << "check " << i;
        EXPECT_GE(Seconds(checks[i].back(), checks[i + 1].front()), 1.15)
            << "pause after check " << i;
    }
    EXPECT_EQ(Reports::Get().Pattern(), "T") << "a present device was disconnected";
    EXPECT_NE(g_hDevice.load(), -1);
}

TEST_F(Monitor, AfterFreeTheMonitorStopsLookingAtOnce)
{
    Connect();
    ASSERT_TRUE(watch_->WaitCount(3, 20.0));
    ZELPFree();
    // The series of checks belongs to the ended connection: at most the look
    // under way finishes.
    const size_t atFree = watch_->Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_LE(watch_->Count(), atFree + 1) << "the monitor kept looking after ZELPFree";
}

// A node that is back in time for the last look of every check is present.
TEST_F(Monitor, ANodeSeenOnlyByTheThirdLookOfEachCheckStaysConnected)
{
    Connect(
        [](size_t look)
        {
            if (look % 3 == 2)
            {
                Show();
            }
            else if (look % 3 == 0)
            {
                Hide();
            }
        });
    Hide();
    ASSERT_TRUE(watch_->WaitCount(9, 30.0)) << "the monitor made too few looks";
    EXPECT_EQ(Reports::Get().Pattern(), "T") << "the connection ended";
    EXPECT_NE(g_hDevice.load(), -1);
}

struct GoneCase
{
    const char* name;
    std::vector<std::string> entries; // in /dev besides the hidden node
};

void PrintTo(const GoneCase& c, std::ostream* os)
{
    *os << c.name;
}

class MonitorGone : public Monitor, public ::testing::WithParamInterface<GoneCase>
{
};

// The node leaves /dev while the port stays open: one check of three looks
// that do not show it ends the connection, whatever else /dev holds.
TEST_P(MonitorGone, EndsTheConnectionAfterThreeLooks)
{
    Connect();
    Hide();
    for (const std::string& entry : GetParam().entries)
    {
        AddEntry(entry);
    }
    Reports& reports = Reports::Get();
    ASSERT_TRUE(reports.WaitCount(2, 3 * kUnplugBoundSeconds)) << "the connection did not end";
    const auto snapshot = reports.Snapshot();
    EXPECT_FALSE(snapshot[1].connected);
    EXPECT_LT(Seconds(snapshot[0].when, snapshot[1].when), kUnplugBoundSeconds);
    const auto looks = watch_->Looks();
    ASSERT_GE(looks.size(), 3u);
    EXPECT_EQ(std::count_if(looks.begin(), looks.end(),
                            [&](Clock::time_point t) { return t < snapshot[1].when; }),
              3)
        << "a failed check makes three looks";
    // Three looks, each followed by a 500 ms pause.
    EXPECT_GE(Seconds(looks[0], snapshot[1].when), 1.4);

    // The device is still there: the library finds it again.
    Show();
    EXPECT_TRUE(reports.WaitCount(3, 10.0)) << reports.Pattern();
}

INSTANTIATE_TEST_SUITE_P(Dev, MonitorGone,
                         ::testing::Values(GoneCase{"NoNodeAtAll", {}},
                                           GoneCase{"OtherNodesOnly", {"ttyACM1", "ttyACM5"}},
                                           GoneCase{"SimilarNamesOnly",
                                                    {"ttyACM01", "ttyACM0x", "xttyACM0"}}),
                         [](const ::testing::TestParamInfo<GoneCase>& info)
                         { return info.param.name; });

} // namespace
