// The presence monitor observed from outside: a stand-in script is
// bind-mounted over /bin/ls inside this test's private mount namespace, so
// every listing the monitor starts is counted and time-stamped, and its
// output is whatever the case needs.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "Device.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace
{

using e2e::Reports;
using zelpvdev::VirtualPort;

constexpr double kUnplugBoundSeconds = 8.0;
// Listings of one check follow each other closely; checks are 1.2 s apart.
constexpr double kCheckGapSeconds = 0.6;

// Seconds since boot, as the stand-in stamps its calls.
double Uptime()
{
    std::ifstream file("/proc/uptime");
    double seconds = 0;
    file >> seconds;
    return seconds;
}

// A script bind-mounted over /bin/ls for the life of the object.  It appends
// the uptime of each call to a file, sets $n to the call's number (1 for the
// first) and then runs `body` with the listing's arguments.
class StandInLs
{
  public:
    StandInLs(const std::string& body, bool executable)
    {
        char pattern[] = "/dev/shm/zelp-ls-XXXXXX";
        const char* dir = mkdtemp(pattern);
        if (dir == nullptr)
        {
            ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
            return;
        }
        dir_ = dir;
        script_ = dir_ + "/ls";
        calls_ = dir_ + "/calls";
        {
            std::ofstream out(script_);
            out << "#!/bin/sh\n"
                << "read up rest < /proc/uptime\n"
                << "echo \"$up\" >> " << calls_ << "\n"
                << "n=$(wc -l < " << calls_ << ")\n"
                << body << "\n";
        }
        chmod(script_.c_str(), executable ? 0755 : 0644);
        if (mount(script_.c_str(), "/bin/ls", nullptr, MS_BIND, nullptr) != 0)
        {
            ADD_FAILURE() << "bind mount over /bin/ls: " << std::strerror(errno);
            return;
        }
        mounted_ = true;
    }

    ~StandInLs()
    {
        if (mounted_)
        {
            umount2("/bin/ls", MNT_DETACH);
        }
        unlink(calls_.c_str());
        unlink(script_.c_str());
        rmdir(dir_.c_str());
    }

    bool mounted() const { return mounted_; }

    // Uptime stamps of the calls so far.
    std::vector<double> Calls() const
    {
        std::vector<double> stamps;
        std::ifstream in(calls_);
        double stamp;
        while (in >> stamp)
        {
            stamps.push_back(stamp);
        }
        return stamps;
    }

    bool WaitCalls(size_t count, double seconds) const
    {
        const auto start = e2e::Clock::now();
        while (Calls().size() < count)
        {
            if (e2e::SecondsSince(start) > seconds)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

  private:
    std::string dir_;
    std::string script_;
    std::string calls_;
    bool mounted_ = false;
};

// Prints every argument that exists, as the real listing does.
const char* const kListExisting = "for f in \"$@\"; do [ -e \"$f\" ] && echo \"$f\"; done; exit 0";

// The callback keeps the uptime of each report and the number of listings
// made by then.
struct Stamp
{
    bool connected;
    double uptime;
    size_t listings;
};
std::mutex g_stampMutex;
std::vector<Stamp> g_stamps;
const StandInLs* g_standIn = nullptr;

void StampingCallback(bool connected)
{
    {
        std::lock_guard<std::mutex> lock(g_stampMutex);
        g_stamps.push_back({connected, Uptime(), g_standIn->Calls().size()});
    }
    Reports::Callback(connected);
}

std::vector<Stamp> Stamps()
{
    std::lock_guard<std::mutex> lock(g_stampMutex);
    return g_stamps;
}

// Splits listing stamps into checks: a gap longer than kCheckGapSeconds
// starts a new check.
std::vector<std::vector<double>> Checks(const std::vector<double>& calls)
{
    std::vector<std::vector<double>> checks;
    for (double stamp : calls)
    {
        if (checks.empty() || stamp - checks.back().back() > kCheckGapSeconds)
        {
            checks.emplace_back();
        }
        checks.back().push_back(stamp);
    }
    return checks;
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
        {
            std::lock_guard<std::mutex> lock(g_stampMutex);
            g_stamps.clear();
        }
        port_ = std::make_unique<VirtualPort>(0);
    }
    void TearDown() override
    {
        ZELPFree();
        g_standIn = nullptr;
        port_.reset();
    }

    // Plugs a device in at node 0, installs the stand-in and connects.
    void Connect(const StandInLs& standIn)
    {
        ASSERT_TRUE(standIn.mounted());
        g_standIn = &standIn;
        ASSERT_TRUE(ZELPInit(&StampingCallback));
        ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0)) << "no connection reported";
    }

    std::unique_ptr<VirtualPort> port_;
};

TEST_F(Monitor, EachCheckListsThreeTimesAndAConnectedDeviceStaysConnected)
{
    StandInLs standIn(kListExisting, true);
    Connect(standIn);
    ASSERT_TRUE(standIn.WaitCalls(10, 30.0)) << "the monitor made too few listings";
    const auto connectedAt = Stamps().at(0).uptime;
    const auto calls = standIn.Calls();

    EXPECT_GE(calls.front() - connectedAt, 0.9) << "the first check waits a settling second";
    const auto checks = Checks(calls);
    ASSERT_GE(checks.size(), 3u);
    // The last check may still be under way.
    for (size_t i = 0; i + 1 < checks.size(); ++i)
    {
        EXPECT_EQ(checks[i].size(), 3u) << "check " << i;
        EXPECT_GE(checks[i + 1].front() - checks[i].back(), 1.15) << "pause after check " << i;
    }
    EXPECT_EQ(Reports::Get().Pattern(), "T") << "a present device was disconnected";
    EXPECT_NE(g_hDevice.load(), -1);
}

TEST_F(Monitor, AfterFreeTheMonitorStopsListingAtOnce)
{
    StandInLs standIn(kListExisting, true);
    Connect(standIn);
    ASSERT_TRUE(standIn.WaitCalls(3, 20.0));
    ZELPFree();
    // The series of checks belongs to the ended connection: at most the
    // listing under way finishes, and no check fails on a connection that
    // is no longer there.
    const size_t atFree = standIn.Calls().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_LE(standIn.Calls().size(), atFree + 1) << "the monitor kept listing after ZELPFree";
}

struct ListingCase
{
    const char* name;
    const char* body;
    bool executable;
    bool staysConnected;
};

void PrintTo(const ListingCase& c, std::ostream* os)
{
    *os << c.name;
}

class MonitorListing : public Monitor, public ::testing::WithParamInterface<ListingCase>
{
};

TEST_P(MonitorListing, DecidesFromTheListedPaths)
{
    const ListingCase& c = GetParam();
    StandInLs standIn(c.body, c.executable);
    // The library stops before the stand-in goes: its callback reads it.
    struct StopFirst
    {
        ~StopFirst() { ZELPFree(); }
    } stopFirst;
    Connect(standIn);
    Reports& reports = Reports::Get();

    if (c.staysConnected)
    {
        ASSERT_TRUE(standIn.WaitCalls(9, 30.0)) << "the monitor made too few listings";
        EXPECT_EQ(reports.Pattern(), "T") << "the connection ended";
        EXPECT_NE(g_hDevice.load(), -1);
        return;
    }

    ASSERT_TRUE(reports.WaitCount(2, 3 * kUnplugBoundSeconds)) << "the connection did not end";
    const auto stamps = Stamps();
    ASSERT_GE(stamps.size(), 2u);
    EXPECT_FALSE(stamps[1].connected);
    EXPECT_LT(stamps[1].uptime - stamps[0].uptime, kUnplugBoundSeconds);
    if (c.executable)
    {
        EXPECT_EQ(stamps[1].listings, 3u) << "a failed check makes three listings";
        const auto calls = standIn.Calls();
        ASSERT_GE(calls.size(), 1u);
        // Three listings, each followed by a 500 ms pause.
        EXPECT_GE(stamps[1].uptime - calls[0], 1.4);
    }
    // The device is still there: the library finds it again.
    EXPECT_TRUE(reports.WaitCount(3, 10.0)) << reports.Pattern();
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, MonitorListing,
    ::testing::Values(
        ListingCase{"PaddedLinesAreTrimmed",
                    "for f in \"$@\"; do [ -e \"$f\" ] && printf '  %s \\t\\r\\n' \"$f\"; done",
                    true, true},
        ListingCase{"OnlyTheFirstListingOfACheckShowsIt",
                    "[ $(( (n - 1) % 3 )) -eq 0 ] && echo /dev/ttyACM0; exit 0", true, true},
        ListingCase{"OnlyTheThirdListingOfACheckShowsIt",
                    "[ $(( (n - 1) % 3 )) -eq 2 ] && echo /dev/ttyACM0; exit 0", true, true},
        ListingCase{"OtherNodesOnly", "echo /dev/ttyACM1; echo /dev/ttyACM5", true, false},
        ListingCase{"SimilarPathsOnly",
                    "echo /dev/ttyACM01; echo /dev/ttyACM0x; echo x/dev/ttyACM0", true, false},
        ListingCase{"EmptyOutput", "exit 0", true, false},
        ListingCase{"NotFoundExitsNonZero", "exit 2", true, false},
        ListingCase{"ListingCannotRun", "echo /dev/ttyACM0", false, false}),
    [](const ::testing::TestParamInfo<ListingCase>& info) { return info.param.name; });

} // namespace
