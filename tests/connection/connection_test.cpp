// The connection manager end to end: ZELPConnect, ZELPInit and ZELPFree
// against virtual devices, the connection callback, unplugging and plugging
// in again, and start/stop calls from several threads and from the callback.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "Device.h"
#include "Protocol.h"
#include "main.h"

#include <array>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

namespace
{

using e2e::Clock;
using e2e::CountThreads;
using e2e::DescriptorOpenOn;
using e2e::MillisecondsSince;
using e2e::Reports;
using e2e::SecondsSince;
using e2e::WaitThreadsAtMost;
using zelpvdev::Bytes;
using zelpvdev::VirtualPort;

// An unplug is noticed within the rest of the check under way, one pause and
// one more check: about 2.7 s plus the listings.  Generous for a loaded
// machine or an emulated CPU.
constexpr double kUnplugBoundSeconds = 8.0;

// The path of the connected port, "" when none (read through the library's
// own locked comparison).
std::string DevicePath()
{
    // DeviceCheckPath answers only yes or no for one path, so the path is found by trying nodes 0
    // to 127 in turn. A port open outside that range would read as "", the same as no connection.
    for (int node = 0; node <= 127; ++node)
    {
        std::string path = "/dev/ttyACM" + std::to_string(node);
        if (DeviceCheckPath(path.data()))
        {
            return path;
        }
    }
    return "";
}

bool ConnectionThreadRunning()
{
    // A zero handle stands for no thread. This tells what the library has recorded, not what the
    // kernel still lists, which is why the tests check CountThreads or WaitThreadsAtMost as well.
    return g_hConnectDeviceThread.load() != pthread_t{0};
}

using Connection = e2e::LibraryTest;

// --- the road of a typical request ------------------------------------------------

TEST_F(Connection, TypicalRequestFromConnectToFree)
{
    VirtualPort port(0);
    // Counted after the port exists, because the virtual device runs a thread of its own. What is
    // added from here on belongs to the library.
    const int baseline = CountThreads();

    const auto start = Clock::now();
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    const auto connected = Clock::now();
    const auto log = port.device().log();
    // These two stop the test when they fail, since received[0] and sent[0] are read below.
    ASSERT_GE(log.received.size(), 1u);
    ASSERT_GE(log.sent.size(), 1u);
    EXPECT_EQ(zelpvdev::toHex(log.received[0].data), "12 55 AA 00 00");
    // Measured from the device's first answer, not from the call, so the time the search needed to
    // reach the node does not count here; the whole call has its own bound of 2.5 s below.
    EXPECT_LT(std::chrono::duration<double>(connected - log.sent[0].time).count(), 1.0)
        << "ZELPConnect returns as soon as the device has answered";
    EXPECT_LT(SecondsSince(start), 2.5);

    EXPECT_TRUE(ConnectionThreadRunning());
    EXPECT_EQ(CountThreads(), baseline + 1) << "one connection thread";
    EXPECT_NE(g_hDevice.load(), -1);
    EXPECT_EQ(DevicePath(), "/dev/ttyACM0");

    // The serial and the model come from the same identity: the letters after the T are chModel1
    // and chModel2, and the closing 0042 is nModel5, 42.
    EXPECT_STREQ(ZELPGetSerialNumber(), "TAV0517-220042");
    MODEL_INFORMATION model{};
    EXPECT_EQ(ZELPGetDeviceInformation(&model), 1);
    EXPECT_EQ(model.chModel1, 'A');
    EXPECT_EQ(model.chModel2, 'V');
    EXPECT_EQ(model.nModel5, 42);
    HW_INFORMATION hw{};
    EXPECT_EQ(ZELPGetHWInformation(&hw), 1);
    EXPECT_EQ(hw.nHW1, 1);
    EXPECT_EQ(hw.nHW2, 2);
    EXPECT_EQ(hw.nHW3, 3);

    // The default reading: fields 1..5, raw value 0x1234, field 1 = 1.
    int fields[5] = {};
    double value = 0;
    EXPECT_EQ(ZELPReadValue(&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &value), 0);
    EXPECT_EQ(fields[0], 1);
    EXPECT_EQ(fields[4], 5);
    // 0x1234 is 4660, and the reading is in thousandths: 4660 / 1000 = 4.66.
    EXPECT_DOUBLE_EQ(value, 4.66);

    ZELPFree();
    EXPECT_FALSE(ConnectionThreadRunning());
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_EQ(DevicePath(), "");
    // With the identity cleared, just the leading T of the serial is left, and ZELPReadValue
    // changes from 0 (a reading) to 2 (no device).
    EXPECT_STREQ(ZELPGetSerialNumber(), "T");
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, &value), 2);
    // Waits up to 2 s rather than counting once, because a thread that has been joined can stay
    // listed for a moment.
    EXPECT_EQ(WaitThreadsAtMost(baseline, 2.0), baseline);
    EXPECT_FALSE(DescriptorOpenOn(port.slavePath())) << "the port is closed";
}

TEST_F(Connection, UnplugReportsFalseAndReplugReportsTrue)
{
    VirtualPort port(0);
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0)) << "no connection reported";

    // Taken before the unplug, so that the check after it asks about the very path the library had
    // open.
    const std::string slave = port.slavePath();
    const auto unplugged = Clock::now();
    port.unplug();
    // The wait is three times the bound (24 s against 8 s), so a report that is merely late still
    // arrives and fails the comparison below with its measured time.
    ASSERT_TRUE(reports.WaitCount(2, 3 * kUnplugBoundSeconds)) << reports.Pattern();
    auto seen = reports.Snapshot();
    EXPECT_LT(std::chrono::duration<double>(seen[1].when - unplugged).count(), kUnplugBoundSeconds);
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_FALSE(DescriptorOpenOn(slave));

    const auto plugged = Clock::now();
    port.plug();
    ASSERT_TRUE(reports.WaitCount(3, 15.0)) << reports.Pattern();
    seen = reports.Snapshot();
    // The search looks for the device about once per second.
    EXPECT_LT(std::chrono::duration<double>(seen[2].when - plugged).count(), 5.0);
    // The pattern has one letter per report in order of arrival, T for connected and F for lost,
    // so TFT also proves that no report came twice.
    EXPECT_EQ(reports.Pattern(), "TFT");
    EXPECT_EQ(DevicePath(), "/dev/ttyACM0");

    ZELPFree();
    // The count is taken once ZELPFree has returned. The 1.5 s that follow are longer than the
    // one-second pause of the search, so a thread still searching would have had a turn.
    const size_t afterFree = reports.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(reports.Count(), afterFree) << "a report after ZELPFree returned";
}

// --- ZELPConnect on a given node and with a scan -------------------------------

struct NodeSpec
{
    int node;
    // A foreign node takes the identity request like the others but must not be accepted as the
    // device, and must be closed again after the probe.
    bool foreign;
};

struct ConnectCase
{
    // Also the name of the generated test, so it must be unique within the suite and hold nothing
    // but letters, digits and underscores.
    const char* name;
    std::vector<NodeSpec> nodes;
    // The node given to ZELPConnect, or -1 to scan the nodes.
    int port;
    unsigned timeout;
    int result;
    const char* path; // where the device is found, "" when none
};

// GoogleTest finds this by argument lookup and prints the name where it would otherwise dump the
// bytes of the struct.
void PrintTo(const ConnectCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectTo : public Connection, public ::testing::WithParamInterface<ConnectCase>
{
};

TEST_P(ConnectTo, FindsTheDeviceWhereExpected)
{
    const ConnectCase& c = GetParam();
    std::vector<std::unique_ptr<VirtualPort>> ports;
    for (const NodeSpec& spec : c.nodes)
    {
        // Created unplugged, marked, then plugged in: the node does not appear before its device
        // knows whether it is foreign.
        ports.push_back(std::make_unique<VirtualPort>(spec.node, nullptr, false));
        ports.back()->device().setForeign(spec.foreign);
        ports.back()->plug();
    }
    const int baseline = CountThreads();

    const auto start = Clock::now();
    EXPECT_EQ(ZELPConnect(c.port, c.timeout), c.result);
    if (c.result == 0)
    {
        // The cast comes before the subtraction because the timeout is unsigned. The 50 ms allow
        // for the rounding of the clocks.
        EXPECT_GE(MillisecondsSince(start), static_cast<long>(c.timeout) - 50);
        EXPECT_FALSE(ConnectionThreadRunning());
        EXPECT_EQ(WaitThreadsAtMost(baseline, 2.0), baseline);
    }
    EXPECT_EQ(DevicePath(), c.path);

    for (const auto& port : ports)
    {
        // At most one port may be open, the one the library says it is connected to. When a
        // failure is expected the path is "", no port matches it, and all of them must be closed.
        const bool isDevicePath = port->path() == c.path;
        EXPECT_EQ(DescriptorOpenOn(port->slavePath()), isDevicePath)
            << port->path() << (isDevicePath ? " should be open" : " left open");
        // A scan may touch any node, while a named node must leave the others alone. In
        // GivenForeignNodeOnly the real device sits on node 1, yet ZELPConnect(0, 1500) has to
        // fail with node 1 not having received a single byte.
        const bool probed = c.port == -1 || c.port == port->node();
        if (!probed)
        {
            EXPECT_EQ(port->device().receivedBytes(), 0u)
                << port->path() << " was probed although ZELPConnect named another node";
        }
        else if (port->device().receivedBytes() > 0)
        {
            // A node within reach of the search need not have been asked, as the scan can end
            // before it. Where bytes did arrive, the first request must be the identity request.
            EXPECT_EQ(zelpvdev::toHex(port->device().requests()[0]), "12 55 AA 00 00");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ConnectTo,
    ::testing::Values(
        ConnectCase{"GivenNode0", {{0, false}}, 0, 3000, 1, "/dev/ttyACM0"},
        ConnectCase{"GivenNode5", {{5, false}}, 5, 3000, 1, "/dev/ttyACM5"},
        ConnectCase{
            "ScanPastSilentForeignNode0", {{0, true}, {1, false}}, -1, 5000, 1, "/dev/ttyACM1"},
        ConnectCase{"ScanFindsNode9", {{9, false}}, -1, 3000, 1, "/dev/ttyACM9"},
        ConnectCase{"GivenNodeIgnoresTheDeviceOnAnother", {{1, false}}, 0, 1500, 0, ""},
        ConnectCase{"GivenForeignNodeOnly", {{0, true}, {1, false}}, 0, 1500, 0, ""}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

TEST_F(Connection, ScanProbesTheForeignNodeAndClosesIt)
{
    VirtualPort foreign(0, nullptr, false);
    foreign.device().setForeign(true);
    foreign.plug();
    VirtualPort device(1);
    ASSERT_EQ(ZELPConnect(-1, 5000), 1);
    // Exactly one request shows two things: node 0 was tried before node 1, and the device was
    // found in the same pass, since a second pass would have asked node 0 again.
    EXPECT_EQ(foreign.device().requestCount(zelpvdev::RequestKind::Identity), 1u)
        << "node 0 was not asked first";
    EXPECT_FALSE(DescriptorOpenOn(foreign.slavePath()));
    EXPECT_TRUE(DescriptorOpenOn(device.slavePath()));
}

// --- no device -------------------------------------------------------------------

struct NoDeviceCase
{
    const char* name;
    int port;
    unsigned timeout;
};

void PrintTo(const NoDeviceCase& c, std::ostream* os)
{
    *os << c.name;
}

class ConnectWithoutDevice : public Connection, public ::testing::WithParamInterface<NoDeviceCase>
{
};

// No virtual port exists in these cases, so the baseline holds no device thread and the search has
// nothing to find.
TEST_P(ConnectWithoutDevice, GivesUpAfterTheWholeTimeoutAndLeavesNoThread)
{
    const NoDeviceCase& c = GetParam();
    const int baseline = CountThreads();
    const auto start = Clock::now();
    EXPECT_EQ(ZELPConnect(c.port, c.timeout), 0);
    const long elapsed = MillisecondsSince(start);
    // The wait is monotonic and lasts its full length, also under a second.
    EXPECT_GE(elapsed, static_cast<long>(c.timeout) - 20);
    // Then ZELPFree waits for the search pass under way (1 s pause + scan).
    EXPECT_LT(elapsed, static_cast<long>(c.timeout) + 5000);
    EXPECT_FALSE(ConnectionThreadRunning());
    EXPECT_EQ(WaitThreadsAtMost(baseline, 2.0), baseline) << "a connection thread was left";
    EXPECT_EQ(g_hDevice.load(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ConnectWithoutDevice,
    ::testing::Values(NoDeviceCase{"Node0_2000ms", 0, 2000}, NoDeviceCase{"Scan_1500ms", -1, 1500},
                      NoDeviceCase{"Node0_400ms", 0, 400}, NoDeviceCase{"Scan_250ms", -1, 250},
                      NoDeviceCase{"Node0_0ms", 0, 0}),
    [](const ::testing::TestParamInfo<NoDeviceCase>& info) { return info.param.name; });

TEST_F(Connection, ShortTimeoutWaitsForASlowAnswer)
{
    VirtualPort port(0, nullptr, false);
    // Within the 300 ms the identity read allows.
    port.device().setReplyShape({std::chrono::milliseconds(200), 0, std::chrono::milliseconds(0)});
    port.plug();
    // The answer takes 200 of the 900 ms. A wait that counted whole seconds would see 900 / 1000 =
    // 0 and return before it came.
    EXPECT_EQ(ZELPConnect(0, 900), 1) << "a time-out under one second gave up early";
}

TEST_F(Connection, ConnectAfterAFailedConnectBehavesTheSame)
{
    // The port is created after this call, so the first attempt cannot succeed. It must leave
    // nothing behind that keeps the second from starting its own thread.
    EXPECT_EQ(ZELPConnect(0, 300), 0);
    VirtualPort port(0);
    EXPECT_EQ(ZELPConnect(0, 3000), 1);
    EXPECT_EQ(DevicePath(), "/dev/ttyACM0");
}

TEST_F(Connection, ConnectWhileConnectedWaitsItsTimeoutThenEndsTheConnection)
{
    VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    const auto start = Clock::now();
    // A connection that already exists does not count as success. The call waits for a new one,
    // returns 0 after its 1000 ms, and then ends the running connection just as a failed attempt
    // without a device ends its search.
    EXPECT_EQ(ZELPConnect(0, 1000), 0);
    EXPECT_GE(MillisecondsSince(start), 1000 - 20);
    EXPECT_FALSE(ConnectionThreadRunning());
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_FALSE(DescriptorOpenOn(port.slavePath()));
}

// --- ZELPInit and ZELPFree ------------------------------------------------------------

std::atomic<int> g_otherReports{0};
void OtherCallback(bool)
{
    // Counts reports of either kind, so a lost connection sent to the replaced callback would show
    // up as well.
    ++g_otherReports;
}

TEST_F(Connection, SecondInitKeepsOneThreadAndReportsToTheNewCallback)
{
    g_otherReports = 0;
    const int baseline = CountThreads();
    EXPECT_TRUE(ZELPInit(&OtherCallback));
    EXPECT_TRUE(ZELPInit(&Reports::Callback));
    EXPECT_EQ(CountThreads(), baseline + 1);
    // Plugged in after both ZELPInit calls, otherwise the first callback could rightly receive a
    // report before it was replaced. The baseline is older than this port, hence the two extra
    // threads at the end.
    VirtualPort port(0);
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    EXPECT_EQ(Reports::Get().Pattern(), "T");
    EXPECT_EQ(g_otherReports.load(), 0);
    EXPECT_EQ(CountThreads(), baseline + 2) << "connection thread and the device's thread";
}

TEST_F(Connection, FreeWhileConnectedClosesEverythingAndReportsNothingAfterwards)
{
    VirtualPort port(0);
    const int baseline = CountThreads();
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));

    ZELPFree();
    const std::string pattern = reports.Pattern();
    // Whether ZELPFree reports the end of the connection is left open, so both patterns pass. What
    // counts is that the pattern does not change once ZELPFree has returned.
    EXPECT_TRUE(pattern == "T" || pattern == "TF") << pattern;
    EXPECT_FALSE(ConnectionThreadRunning());
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_STREQ(ZELPGetSerialNumber(), "T");
    EXPECT_FALSE(DescriptorOpenOn(port.slavePath()));
    EXPECT_EQ(WaitThreadsAtMost(baseline, 2.0), baseline);
    // A second call with nothing running must return without harm and without a report.
    ZELPFree();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(reports.Pattern(), pattern) << "a report after ZELPFree returned";
}

TEST_F(Connection, FreeWhileSearchingLeavesNoStaleRequestForTheNextStart)
{
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    // Gives the new thread time to enter its search, so that ZELPFree interrupts a running one and
    // not a thread that has yet to begin.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ZELPFree();
    EXPECT_FALSE(ConnectionThreadRunning());

    VirtualPort port(0);
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));
    // A reconnect request left over from the first ZELPFree would end the
    // new connection at once; the monitor needs several seconds to end one.
    EXPECT_FALSE(reports.WaitCount(2, 3.0)) << reports.Pattern();
    EXPECT_EQ(reports.Pattern(), "T");
    EXPECT_NE(g_hDevice.load(), -1);
}

// --- the callback ------------------------------------------------------------------

// What the callback saw when it queried the library during a report.
struct Observation
{
    bool connected;
    std::string serial;
    MODEL_INFORMATION model;
    HW_INFORMATION hw;
    // 0 when the command went through, 1 when no device is connected.
    int sendResult;
    // 0 when a reading came, 2 when no device is connected.
    int readResult;
    int handle;
};
// Guards g_observations, which the library's connection thread fills and the test reads.
std::mutex g_observationMutex;
std::vector<Observation> g_observations;

// Calls back into the library from its own connection thread. If the library held one of its locks
// during a report, these calls would block or fail instead of giving results.
void QueryingCallback(bool connected)
{
    Observation o{};
    o.connected = connected;
    o.serial = ZELPGetSerialNumber();
    ZELPGetDeviceInformation(&o.model);
    ZELPGetHWInformation(&o.hw);
    unsigned char command[1] = {0x61};
    unsigned char reply[1] = {};
    o.sendResult = ZELPSendCommand(command, 1, reply, 1);
    o.readResult = ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    o.handle = g_hDevice.load();
    {
        // Locked after the library calls are done, so this mutex is not held while the library
        // takes its own.
        std::lock_guard<std::mutex> lock(g_observationMutex);
        g_observations.push_back(o);
    }
    // Comes last because it wakes the test: once WaitCount sees the report, the observation that
    // belongs to it is already stored.
    Reports::Callback(connected);
}

TEST_F(Connection, CallbackQueriesSeeTheNewDeviceAndAZeroIdentityAfterTheEnd)
{
    g_observations.clear();
    VirtualPort port(0);
    // The one byte sent back matches the one-byte reply buffer of QueryingCallback, so a connected
    // device gives sendResult 0.
    port.device().setRawHandler([](const Bytes&) { return Bytes{0x99}; });
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&QueryingCallback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));
    port.unplug();
    ASSERT_TRUE(reports.WaitCount(2, 3 * kUnplugBoundSeconds)) << reports.Pattern();

    // Another device comes back on the same node.
    Bytes block = zelpvdev::defaultIdentityBlock();
    // Byte 10 holds the 22 of TAV0517-220042, so the serial becomes TAV0517-990042. Byte 14 is
    // nHW1, which goes from 1 to 7. Any value kept from the first connection would therefore be
    // noticed.
    block[10] = 99;
    block[14] = 7;
    port.device().setIdentity(block);
    port.plug();
    ASSERT_TRUE(reports.WaitCount(3, 15.0)) << reports.Pattern();
    ZELPFree();

    std::lock_guard<std::mutex> lock(g_observationMutex);
    // At least three and not exactly three, since ZELPFree on a live connection may add a report
    // of its own.
    ASSERT_GE(g_observations.size(), 3u);
    const Observation& first = g_observations[0];
    EXPECT_TRUE(first.connected);
    EXPECT_EQ(first.serial, "TAV0517-220042");
    EXPECT_EQ(first.model.chModel1, 'A');
    EXPECT_EQ(first.hw.nHW1, 1);
    EXPECT_EQ(first.sendResult, 0) << "no lock is held during the report";
    EXPECT_EQ(first.readResult, 0);

    const Observation& lost = g_observations[1];
    EXPECT_FALSE(lost.connected);
    // The identity is cleared before false is reported, so a callback cannot take the lost
    // device's data for current.
    EXPECT_EQ(lost.serial, "T");
    EXPECT_EQ(lost.model.chModel1, 0);
    EXPECT_EQ(lost.model.chModel2, 0);
    EXPECT_EQ(lost.model.chModel3, 0);
    EXPECT_EQ(lost.model.chModel4, 0);
    EXPECT_EQ(lost.model.nModel5, 0);
    EXPECT_EQ(lost.model.nModel6, 0);
    EXPECT_EQ(lost.hw.nHW1, 0);
    EXPECT_EQ(lost.hw.nHW2, 0);
    EXPECT_EQ(lost.hw.nHW3, 0);
    EXPECT_EQ(lost.sendResult, 1);
    EXPECT_EQ(lost.readResult, 2);
    EXPECT_EQ(lost.handle, -1) << "false is reported after the port was closed";

    const Observation& again = g_observations[2];
    EXPECT_TRUE(again.connected);
    EXPECT_EQ(again.serial, "TAV0517-990042");
    EXPECT_EQ(again.hw.nHW1, 7);
    EXPECT_EQ(again.sendResult, 0);
}

std::atomic<int> g_callbackStep{0};
// The results start at -1, which ZELPConnect does not return in these tests, so a call that did
// not happen cannot pass for one that returned 0.
std::atomic<int> g_connectResult{-1};
std::atomic<long> g_connectMilliseconds{-1};

void FreeingCallback(bool connected)
{
    // Recorded before ZELPFree, so the test sees the T even if ZELPFree hangs. The step set after
    // it is the proof that ZELPFree returned.
    Reports::Callback(connected);
    if (connected)
    {
        // Runs on the connection thread itself, which cannot join itself. ZELPFree can thus only
        // ask for the end, and the thread finishes after the callback has returned.
        ZELPFree();
        g_callbackStep = 1;
    }
}

TEST_F(Connection, FreeFromInsideTheCallbackEndsTheThreadByItself)
{
    e2e::Watchdog watchdog(60);
    g_callbackStep = 0;
    VirtualPort port(0);
    const int baseline = CountThreads();
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&FreeingCallback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));
    const auto start = Clock::now();
    // The report alone is not enough to go on, because it is counted before ZELPFree is called
    // inside the callback.
    while (g_callbackStep.load() == 0 && SecondsSince(start) < 10.0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(g_callbackStep.load(), 1) << "ZELPFree inside the callback did not return";
    EXPECT_EQ(WaitThreadsAtMost(baseline, 5.0), baseline)
        << "the connection thread did not end by itself";
    EXPECT_FALSE(ConnectionThreadRunning());
    EXPECT_EQ(g_hDevice.load(), -1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(reports.Pattern(), "T") << "reports after ZELPFree";
    // The library starts again normally afterwards.
    EXPECT_EQ(ZELPConnect(0, 3000), 1);
}

void ConnectingCallback(bool connected)
{
    Reports::Callback(connected);
    // The exchange lets just the first connected report act. Reports of false stop at the left
    // side and leave the step at 0.
    if (connected && g_callbackStep.exchange(1) == 0)
    {
        const auto start = Clock::now();
        // No device is on node 7, so the call uses up its 300 ms and fails, which also ends the
        // connection whose callback is still running.
        g_connectResult = ZELPConnect(7, 300);
        g_connectMilliseconds = MillisecondsSince(start);
        // Set last, so that a test thread which reads 2 also finds the result and the duration
        // written.
        g_callbackStep = 2;
    }
}

TEST_F(Connection, ConnectFailingInsideTheCallbackEndsTheThreadByItself)
{
    e2e::Watchdog watchdog(60);
    g_callbackStep = 0;
    g_connectResult = -1;
    VirtualPort port(0);
    const int baseline = CountThreads();
    ASSERT_TRUE(ZELPInit(&ConnectingCallback));
    const auto start = Clock::now();
    while (g_callbackStep.load() != 2 && SecondsSince(start) < 10.0)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(g_callbackStep.load(), 2) << "ZELPConnect inside the callback did not return";
    EXPECT_EQ(g_connectResult.load(), 0);
    EXPECT_GE(g_connectMilliseconds.load(), 300 - 20);
    EXPECT_EQ(WaitThreadsAtMost(baseline, 5.0), baseline)
        << "the connection thread did not end by itself";
    EXPECT_FALSE(ConnectionThreadRunning());
    EXPECT_EQ(g_hDevice.load(), -1);
}

// The restart most applications write: on a lost connection, stop and start
// again from inside the callback.
void RestartingCallback(bool connected)
{
    Reports::Callback(connected);
    if (!connected)
    {
        // Both calls are made before the callback returns, so the new start must not inherit the
        // stop meant for the thread that is making them. Passing the same callback again lets a
        // later loss restart it too.
        ZELPFree();
        ZELPInit(&RestartingCallback);
    }
}

TEST_F(Connection, RestartFromTheCallbackAfterAnUnplugConnectsOnceAndStays)
{
    e2e::Watchdog watchdog(60);
    VirtualPort port(0);
    Reports& reports = Reports::Get();
    ASSERT_TRUE(ZELPInit(&RestartingCallback));
    ASSERT_TRUE(reports.WaitCount(1, 5.0));
    port.unplug();
    ASSERT_TRUE(reports.WaitCount(2, 5.0)) << reports.Pattern();
    port.plug();
    ASSERT_TRUE(reports.WaitCount(3, 5.0)) << reports.Pattern();
    // Long enough for a stale stop to end the new connection many times.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const std::string pattern = reports.Pattern();
    // Comparing the first 20 letters still demands exactly TFT, as a fourth report would make the
    // text longer. It keeps the message short if a restart loop has produced thousands of reports.
    EXPECT_EQ(pattern.substr(0, 20), "TFT") << pattern.size() << " reports";
    double value = 0;
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, &value), 0);
}

// --- start and stop from several threads at once ----------------------------------

std::atomic<bool> g_churnCallbackActs{true};

void ChurnCallback(bool connected)
{
    // One generator per thread, as minstd_rand must not be shared without a lock. The random seed
    // keeps each new connection thread from repeating the choices of the one before.
    thread_local std::minstd_rand random(std::random_device{}());
    if (!connected || !g_churnCallbackActs.load())
    {
        return;
    }
    switch (random() % 4)
    {
    case 0:
        ZELPFree();
        break;
    case 1:
        ZELPInit(&ChurnCallback);
        break;
    case 2:
        // 30 ms are too short for a new search to be likely to succeed, so this mostly exercises a
        // failing connect on the connection thread.
        ZELPConnect(0, 30);
        break;
    default:
        break;
    }
}

TEST_F(Connection, ConcurrentStartAndStopKeepOneThreadAndNeverDeadlock)
{
    e2e::Watchdog watchdog(45);
    g_churnCallbackActs = true;
    VirtualPort port(0);
    constexpr int kChurners = 4;
    const int baseline = CountThreads();
    // Churners, the sampler and at most one connection thread.
    const int limit = baseline + kChurners + 1 + 1;

    std::atomic<bool> stop{false};
    std::atomic<int> maxThreads{0};
    std::thread sampler(
        [&]
        {
            while (!stop.load())
            {
                // A connection thread that ZELPFree has just joined may still
                // be listed for a moment while the next one starts (under
                // qemu-user on two busy processors for up to about 20 ms).  A
                // listing over the limit is looked at again 50 ms later and
                // only the threads listed both times count: a second
                // connection thread really running waits in its pauses and
                // stays listed.  One that outlives ZELPFree fails the final
                // counts below.
                std::vector<pid_t> listed = e2e::ThreadIds();
                if (static_cast<int>(listed.size()) > limit)
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    listed = e2e::StillListed(listed);
                }
                const int count = static_cast<int>(listed.size());
                int seen = maxThreads.load();
                // A failed exchange loads the current maximum into seen, so the loop ends once the
                // count is stored or is no longer larger.
                while (count > seen && !maxThreads.compare_exchange_weak(seen, count))
                {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });

    const auto deadline = Clock::now() + std::chrono::seconds(3);
    std::vector<std::thread> churners;
    for (int i = 0; i < kChurners; ++i)
    {
        churners.emplace_back(
            [i, deadline]
            {
                // Fixed seeds, 1, 7920, 15839 and 23758 for the four threads, give each its own
                // repeatable series of calls. How the threads interleave still differs from run to
                // run.
                std::minstd_rand random(static_cast<unsigned>(i * 7919 + 1));
                while (Clock::now() < deadline)
                {
                    switch (random() % 5)
                    {
                    case 0:
                        ZELPInit(&ChurnCallback);
                        break;
                    case 1:
                        ZELPInit(nullptr);
                        break;
                    case 2:
                        // The timeout is between 0 and 199 ms, so some attempts are cut off in
                        // mid-search and others may have time to connect.
                        ZELPConnect(random() % 2 == 0 ? 0 : -1, random() % 200);
                        break;
                    // Takes the values 3 and 4, so two calls in five stop the library and starts
                    // keep running into stops.
                    default:
                        ZELPFree();
                        break;
                    }
                }
            });
    }
    for (std::thread& churner : churners)
    {
        churner.join();
    }
    // Switched off before the last ZELPFree, so that a connected report arriving now starts
    // nothing again. The sampler stops after that call and so watches the final shutdown too.
    g_churnCallbackActs = false;
    ZELPFree();
    stop = true;
    sampler.join();

    EXPECT_LE(maxThreads.load(), limit) << "more than one connection thread at a time";
    EXPECT_FALSE(ConnectionThreadRunning());
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_EQ(WaitThreadsAtMost(baseline, 10.0), baseline) << "threads left after ZELPFree";

    // Nothing is wedged: the library connects as on the first day.  On a
    // failure, what the last pass saw tells a wedge (a node left busy or
    // closing, a device left silent) from a slow machine.
    const int connected = ZELPConnect(0, 3000);
    ZELP_SEARCH_STATUS status{};
    ZELPGetSearchStatus(&status);
    EXPECT_EQ(connected, 1) << "last pass: result " << status.nResult << " node " << status.nPort
                            << " errno " << status.nError << ", busy " << status.nBusy
                            << ", silent " << status.nSilent << ", wrong " << status.nWrongAnswer
                            << ", passes " << status.nPasses;
    // Unlike the count above, this one expects the thread of the connection just made, and no
    // survivor from the three seconds of starts and stops.
    EXPECT_EQ(WaitThreadsAtMost(baseline + 1, 10.0), baseline + 1) << "one connection thread";
}

} // namespace
