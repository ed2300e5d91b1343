// The library against the kernel's own cdc_acm driver: a USB gadget on the
// dummy host controller is the device (served by the emulator on
// /dev/ttyGS0), /dev/ttyACM0 is the real node, and unbinding the gadget is a
// real unplug.  Runs inside the VM of tests/kernel/run; elsewhere every test
// is skipped.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "kernel_support.h"
#include "zelp.h"

namespace kernel
{
namespace
{

using e2e::Clock;
using e2e::Reports;
using e2e::SecondsSince;
using zelpvdev::Bytes;

// Enumeration takes about 0.4 s and the new node is tried at once; a node
// that appears before udev-like permissions settle waits for the next pass.
constexpr double kReplugConnectedWithin = 8.0;

bool Connected()
{
    return std::strcmp(ZELPGetSerialNumber(), "T") != 0;
}

// The reply the device gives to a raw command that starts with 0xA5: the
// command reversed.  Other raw commands get no answer.
Bytes Reversed(const Bytes& command)
{
    if (command.empty() || command[0] != 0xA5)
        return {};
    return Bytes(command.rbegin(), command.rend());
}

class KernelE2E : public KernelTest
{
  protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        device().setRawHandler(Reversed);
        Reports::Get().Clear();
    }

    void TearDown() override
    {
        if (config_ && !keepConnection_)
            ZELPFree();
    }

    // Shares one connection among the cases of a suite: connects unless
    // connected, and leaves the connection to TearDownTestSuite.
    void UseSharedConnection()
    {
        keepConnection_ = true;
        if (!Connected())
        {
            ASSERT_EQ(ZELPConnect(0, 5000), 1);
        }
        device().clearLog();
    }

    bool keepConnection_ = false;

    // ZELPInit with the recorder, then the first report, which must be true.
    void InitAndWaitConnected()
    {
        ASSERT_TRUE(ZELPInit(Reports::Callback));
        ASSERT_TRUE(Reports::Get().WaitCount(1, 10)) << "no connection report";
        ASSERT_TRUE(Reports::Get().Snapshot()[0].connected);
    }

    // Waits for report number `index` (from 0) and checks its value.
    void ExpectReport(size_t index, bool connected, double seconds)
    {
        ASSERT_TRUE(Reports::Get().WaitCount(index + 1, seconds))
            << "reports so far: " << Reports::Get().Pattern();
        EXPECT_EQ(Reports::Get().Snapshot()[index].connected, connected)
            << "reports: " << Reports::Get().Pattern();
    }

    void ExpectReadingWorks()
    {
        int f1 = -1;
        double value = 0;
        EXPECT_EQ(ZELPReadValue(&f1, nullptr, nullptr, nullptr, nullptr, &value), 0);
        EXPECT_EQ(f1, 1);
        EXPECT_DOUBLE_EQ(value, 4.66);
    }
};

// --- connecting --------------------------------------------------------------

struct ConnectCase
{
    const char* name;
    int port; // -2: ZELPInit
};

class ConnectTest : public KernelE2E, public ::testing::WithParamInterface<ConnectCase>
{
};

TEST_P(ConnectTest, FindsTheDeviceOnTheRealNodeAndSetsItsLine)
{
    const ConnectCase& c = GetParam();
    if (c.port == -2)
        InitAndWaitConnected();
    else
        ASSERT_EQ(ZELPConnect(c.port, 5000), 1);
    if (HasFatalFailure())
        return;

    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"});
    const std::vector<Bytes> requests = device().requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(zelpvdev::toHex(requests[0]), "12 55 AA 00 00");
    EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Identity), 1u);

    // The line as the library left it, read through a second descriptor on
    // the same tty.
    const int fd = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & (OPOST | ONLCR), 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
}

INSTANTIATE_TEST_SUITE_P(Kernel, ConnectTest,
                         ::testing::Values(ConnectCase{"GivenPort", 0}, ConnectCase{"Scan", -1},
                                           ConnectCase{"Init", -2}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- identity, settings, raw commands, readings --------------------------------

TEST_F(KernelE2E, IdentityQueriesDecodeTheBlockTheDeviceSent)
{
    ASSERT_EQ(ZELPConnect(0, 5000), 1);
    MODEL_INFORMATION model{};
    ASSERT_EQ(ZELPGetDeviceInformation(&model), 1);
    EXPECT_EQ(model.chModel1, 'A');
    EXPECT_EQ(model.chModel2, 'V');
    EXPECT_EQ(model.chModel3, 0x05);
    EXPECT_EQ(model.chModel4, 0x11);
    EXPECT_EQ(model.nModel5, 42);
    EXPECT_EQ(model.nModel6, 0x16);
    HW_INFORMATION hw{};
    ASSERT_EQ(ZELPGetHWInformation(&hw), 1);
    EXPECT_EQ(hw.nHW1, 1);
    EXPECT_EQ(hw.nHW2, 2);
    EXPECT_EQ(hw.nHW3, 3);
    EXPECT_STREQ(ZELPGetSerialNumber(), "TAV0517-220042");
    // The queries send nothing.
    EXPECT_EQ(device().requests().size(), 1u);
}

struct WireCase
{
    const char* name;
    int (*call)(unsigned char* reply, int* replyLength);
    Bytes sent;          // exactly what the device must receive
    int result;          // command result code
    Bytes reply;         // what the caller must get back (empty: none read)
    int replyLength = 0; // ZELPSendCommandEx: the length reported back
};

Bytes Fill(size_t n, std::uint8_t first, std::uint8_t rest)
{
    Bytes b(n, rest);
    b[0] = first;
    for (size_t i = 1; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(rest + i);
    return b;
}

const Bytes kCommand5 = {0xA5, 0x01, 0x02, 0x03, 0x04};
const Bytes kCommand64 = Fill(64, 0xA5, 0x40);
const Bytes kCommand1000 = Bytes(1000, 0x5A); // no answer

const WireCase kWireCases[] = {
    {"Setting",
     [](unsigned char*, int*) { return ZELPUpdateSetting(1, 2, 3, 4); },
     {0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00},
     0,
     {}},
    {"SettingLowBitsOnly",
     [](unsigned char*, int*) { return ZELPUpdateSetting(0x101, 0x1FF, -1, 0x80); },
     {0x00, 0x01, 0xFF, 0xFF, 0x80, 0x00, 0x01, 0x00},
     0,
     {}},
    {"SettingEx",
     [](unsigned char*, int*) { return ZELPUpdateSettingEx(1, 2, 3, 4, 0x1F5); },
     {0x00, 0x01, 0x02, 0x03, 0x04, 0xF5, 0x01, 0x00},
     0,
     {}},
    {"RawWithReply",
     [](unsigned char* reply, int*)
     {
         Bytes c = kCommand5;
         return ZELPSendCommand(c.data(), 5, reply, 5);
     },
     kCommand5,
     0,
     {0x04, 0x03, 0x02, 0x01, 0xA5}},
    {"RawOfOnePacket",
     [](unsigned char* reply, int*)
     {
         Bytes c = kCommand64;
         return ZELPSendCommand(c.data(), 64, reply, 64);
     },
     kCommand64, 0, Bytes(kCommand64.rbegin(), kCommand64.rend())},
    {"RawOfManyPacketsWithoutReply",
     [](unsigned char*, int*)
     {
         Bytes c = kCommand1000;
         return ZELPSendCommand(c.data(), 1000, nullptr, 0);
     },
     kCommand1000,
     0,
     {}},
    {"RawExShorterReply",
     [](unsigned char* reply, int* length)
     {
         Bytes c = {0xA5, 0x0B, 0x0C};
         *length = 8;
         return ZELPSendCommandEx(c.data(), 3, reply, length);
     },
     {0xA5, 0x0B, 0x0C},
     2,
     {0x0C, 0x0B, 0xA5},
     3},
};

class WireTest : public KernelE2E, public ::testing::WithParamInterface<WireCase>
{
  protected:
    static void TearDownTestSuite() { ZELPFree(); }
};

TEST_P(WireTest, DeviceReceivesExactlyTheBytesAndTheReplyComesBack)
{
    const WireCase& c = GetParam();
    UseSharedConnection();
    if (HasFatalFailure())
        return;

    unsigned char reply[128] = {};
    int replyLength = -1;
    EXPECT_EQ(c.call(reply, &replyLength), c.result);
    ASSERT_TRUE(device().waitForReceived(c.sent.size(), 2s))
        << "received " << zelpvdev::toHex(device().log().receivedConcat());
    // Nothing more arrives after the request.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(zelpvdev::toHex(device().log().receivedConcat()), zelpvdev::toHex(c.sent));
    if (!c.reply.empty())
    {
        EXPECT_EQ(zelpvdev::toHex(Bytes(reply, reply + c.reply.size())), zelpvdev::toHex(c.reply));
    }
    if (c.replyLength != 0)
    {
        EXPECT_EQ(replyLength, c.replyLength);
    }
}

INSTANTIATE_TEST_SUITE_P(Kernel, WireTest, ::testing::ValuesIn(kWireCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ReadingCase
{
    const char* name;
    std::uint8_t field1;
    double value;
};

class ReadingTest : public KernelE2E, public ::testing::WithParamInterface<ReadingCase>
{
  protected:
    static void TearDownTestSuite() { ZELPFree(); }
};

TEST_P(ReadingTest, DecodesTheReplyOfTheRealNode)
{
    const ReadingCase& c = GetParam();
    Bytes reply = zelpvdev::defaultReadingReply();
    reply[1] = c.field1;
    device().setReadingReply(reply);
    UseSharedConnection();
    if (HasFatalFailure())
        return;

    int f[5] = {-1, -1, -1, -1, -1};
    double value = 0;
    ASSERT_EQ(ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &value), 0);
    EXPECT_EQ(f[0], c.field1);
    EXPECT_EQ(f[1], 2);
    EXPECT_EQ(f[2], 3);
    EXPECT_EQ(f[3], 4);
    EXPECT_EQ(f[4], 5);
    EXPECT_DOUBLE_EQ(value, c.value);
    EXPECT_EQ(zelpvdev::toHex(device().log().receivedConcat()), "14");
}

INSTANTIATE_TEST_SUITE_P(Kernel, ReadingTest,
                         ::testing::Values(ReadingCase{"Thousandths", 1, 4.66},
                                           ReadingCase{"HundredthsField3", 3, 46.6},
                                           ReadingCase{"HundredthsField4", 4, 46.6}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- unplug, re-plug and carrier drop -------------------------------------------

// How a test connects: ZELPInit with the recorder (a scan), or ZELPConnect on
// node 0, then ZELPInitPort(0) to hear the reports while keeping node 0.
enum class Connection
{
    Scan,
    Port0
};

struct PresenceCase
{
    const char* name;
    Connection connection;
};

class PresenceTest : public KernelE2E, public ::testing::WithParamInterface<PresenceCase>
{
  protected:
    void ConnectTheWayOfTheCase()
    {
        if (GetParam().connection == Connection::Scan)
        {
            InitAndWaitConnected();
            return;
        }
        ASSERT_EQ(ZELPConnect(0, 5000), 1);
        ASSERT_TRUE(ZELPInitPort(0, Reports::Callback));
    }

    // Waits until `count` reports have come after `since`; returns their
    // states (fewer, with a failure, when they did not come in time).
    static std::vector<bool> WaitForReports(Clock::time_point since, std::size_t count,
                                            double seconds)
    {
        const auto start = Clock::now();
        for (;;)
        {
            std::vector<bool> states;
            for (const Reports::Report& report : Reports::Get().Snapshot())
            {
                if (report.when >= since)
                    states.push_back(report.connected);
            }
            if (states.size() >= count)
                return states;
            if (SecondsSince(start) > seconds)
            {
                ADD_FAILURE() << "too few reports; so far: " << Reports::Get().Pattern();
                return states;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Waits for the first report after `since` and checks its state; returns
    // the seconds from `since`, -1 when none came.
    static double WaitFor(bool connected, Clock::time_point since, double seconds)
    {
        const auto start = Clock::now();
        for (;;)
        {
            for (const Reports::Report& report : Reports::Get().Snapshot())
            {
                if (report.when >= since)
                {
                    EXPECT_EQ(report.connected, connected) << Reports::Get().Pattern();
                    return std::chrono::duration<double>(report.when - since).count();
                }
            }
            if (SecondsSince(start) > seconds)
            {
                ADD_FAILURE() << "no report; reports so far: " << Reports::Get().Pattern();
                return -1;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
};

TEST_P(PresenceTest, UnplugIsReportedAtOnceAndAReplugOneSecondLaterComesBackOnNodeZero)
{
    ConnectTheWayOfTheCase();
    if (HasFatalFailure())
        return;
    const auto unplugged = Clock::now();
    Unplug();
    const double noticed = WaitFor(false, unplugged, 15);
    if (HasFailure())
        return;
    std::printf("unplug reported false after %.3f s\n", noticed);
    EXPECT_LT(noticed, kHangUpNoticedWithin);
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
    EXPECT_EQ(ZELPUpdateSetting(1, 2, 3, 4), 1);

    std::this_thread::sleep_for(1s);
    const auto plugged = Clock::now();
    Plug({"/dev/ttyACM0"});
    if (HasFatalFailure())
        return;
    const double back = WaitFor(true, plugged, kReplugConnectedWithin);
    std::printf("re-plug reported true after %.3f s\n", back);
    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"});
    ExpectReadingWorks();
}

// Plugged in again at once: the library has already let the old tty go, so
// the device is node 0 again.
TEST_P(PresenceTest, ReplugAtOnceComesBackOnNodeZero)
{
    ConnectTheWayOfTheCase();
    if (HasFatalFailure())
        return;
    const auto unplugged = Clock::now();
    Unplug();
    Plug({"/dev/ttyACM0"});
    if (HasFatalFailure())
        return;
    // The true report may come before Plug() returns: count the reports from
    // the unplug on instead of waiting for one after the plug.
    const std::vector<bool> states = WaitForReports(unplugged, 2, 15 + kReplugConnectedWithin);
    EXPECT_EQ(states, (std::vector<bool>{false, true})) << Reports::Get().Pattern();
    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"});
    ExpectReadingWorks();
}

// The device side closes its tty while the node stays: the carrier drops and
// cdc_acm hangs the port up (the line has CLOCAL clear).  The node is still
// the device's: the library keeps it (a descriptor, its lock and its lock
// file) without probing it, and shows it so, until the device side opens
// again; then the device is probed on that descriptor at once.
TEST_P(PresenceTest, CarrierDropEndsTheConnectionAndTheDeviceComesBackAtOnce)
{
    ConnectTheWayOfTheCase();
    if (HasFatalFailure())
        return;
    const std::string serial = ZELPGetSerialNumber();
    ZELP_SEARCH_STATUS status{};
    ZELPGetSearchStatus(&status);
    const int passes = status.nPasses;
    const auto dropped = gadget().DropCarrier();
    const double noticed = WaitFor(false, dropped, 15);
    if (HasFailure())
        return;
    std::printf("carrier drop reported false after %.3f s\n", noticed);
    EXPECT_LT(noticed, kHangUpNoticedWithin);
    EXPECT_EQ(AcmNodes(), std::vector<std::string>{"/dev/ttyACM0"}) << "the node stays";
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 2);

    // While the carrier is down: the node is kept, locked and not probed.
    ASSERT_TRUE(WaitUntil(
        [&]
        {
            ZELPGetSearchStatus(&status);
            return status.nPasses > passes;
        },
        5))
        << "no search pass ended after the drop";
    EXPECT_EQ(status.nResult, ZELP_SEARCH_NO_CARRIER);
    EXPECT_EQ(status.nPort, 0);
    EXPECT_EQ(status.nSilent, 0) << "the kept node was probed while its carrier was down";
    EXPECT_EQ(status.nNodes, 1);
    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"});
    EXPECT_TRUE(NodeLockedElsewhere());
    EXPECT_EQ(LockFilePid(), static_cast<int>(::getpid()));
    ZELP_PORT_INFO ports[2] = {};
    ASSERT_EQ(ZELPListPorts(ports, 2, ZELP_LIST_PROBE), 1);
    EXPECT_EQ(ports[0].nState, ZELP_PORT_NO_CARRIER);
    EXPECT_EQ(ports[0].szDeviceSerial, serial);

    device().clearLog();
    const auto raised = gadget().RaiseCarrier();
    ASSERT_TRUE(raised.has_value()) << "the device side did not open again";
    const double back = WaitFor(true, *raised, kReplugConnectedWithin);
    std::printf("device side open again: true after %.3f s\n", back);
    EXPECT_LT(back, kCarrierBackWithin);
    // One probe, on the kept descriptor, which became the connection's.
    EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Identity), 1u);
    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"});
    ExpectReadingWorks();
}

INSTANTIATE_TEST_SUITE_P(Kernel, PresenceTest,
                         ::testing::Values(PresenceCase{"Scan", Connection::Scan},
                                           PresenceCase{"Port0", Connection::Port0}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- ending ------------------------------------------------------------------------

TEST_F(KernelE2E, FreeLeavesNoThreadAndNoDescriptor)
{
    // The connection thread an earlier test joined may still be listed for a
    // moment under emulation: the count starts once a thread joined now has gone.
    ASSERT_TRUE(e2e::RunThreadUntilGone()) << "a joined thread is still listed";
    const int threads = e2e::CountThreads();
    const int descriptors = CountDescriptors();
    InitAndWaitConnected();
    if (HasFatalFailure())
        return;
    ExpectReadingWorks();
    EXPECT_GT(e2e::CountThreads(), threads);

    ZELPFree();
    EXPECT_EQ(e2e::WaitThreadsAtMost(threads, 5), threads);
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
    // A listing of the monitor may still be closing its pipe.
    EXPECT_EQ(WaitDescriptorsAtMost(descriptors, 5), descriptors);
    EXPECT_FALSE(Connected());
}

} // namespace
} // namespace kernel
