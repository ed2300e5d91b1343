// Port discovery, line set-up, closing, path checks and readiness waits.
#include <future>
#include <thread>

#include "Monitor.h"
#include "main.h"
#include "port_fixture.h"

namespace devtest
{
namespace
{

using zelpvdev::IdentityFault;
using zelpvdev::RequestKind;

// First in this program, before any test changes the stored time-outs.
TEST(StoredTimeOutsAtLoad, AreMicroseconds)
{
    // Reads the initial values directly, so a setter called earlier would spoil the check. The
    // setters take milliseconds and store microseconds: 50 becomes 50000.
    EXPECT_EQ(g_nReadTimeout.load(), 100u) << "100 microseconds, not 100 ms";
    EXPECT_EQ(g_nWriteTimeout.load(), 200u);
}

// A search leaves its result in two globals: g_hDevice, which is -1 without a port, and
// g_szDevicePath, which is then empty. FindDevice(-1) scans the nodes, while a number tries that
// node alone.
class Discovery : public PortTest
{
};

TEST_F(Discovery, ScanSkipsASilentForeignDeviceAndLeavesNoDescriptorOfIt)
{
    auto& foreign = Plug(0);
    foreign.device().setForeign(true);
    auto& device = Plug(1);
    // Counted after both plugs, so that descriptors the virtual ports hold themselves are in the
    // baseline and the one extra below is the kept port.
    const int fdsBefore = OpenFdCount();
    const termios before = foreign.lineSettings();

    EXPECT_EQ(FindDevice(-1), 1);

    EXPECT_STREQ(g_szDevicePath, "/dev/ttyACM1");
    // Exactly one request: a silent node is not asked a second time.
    EXPECT_EQ(foreign.device().requests(), std::vector<Bytes>{zelpvdev::identityRequest()});
    EXPECT_EQ(device.device().requestCount(RequestKind::Identity), 1u);
    EXPECT_EQ(FdsReferringTo(foreign.slavePath()), 0);
    EXPECT_EQ(FdsReferringTo(device.slavePath()), 1);
    EXPECT_EQ(OpenFdCount(), fdsBefore + 1);
    // The foreign node got its own settings back.
    EXPECT_EQ(foreign.lineSettings().c_lflag, before.c_lflag);
}

// Nodes 0 and 1 do not exist here, so the scan must also pass over gaps in the numbering.
TEST_F(Discovery, LowestPassingNodeWinsAndLaterNodesAreNotTried)
{
    Plug(2);
    auto& later = Plug(3);
    EXPECT_EQ(FindDevice(-1), 1);
    EXPECT_STREQ(g_szDevicePath, "/dev/ttyACM2");
    EXPECT_TRUE(later.device().requests().empty());
}

TEST_F(Discovery, SingleNodeSearchIgnoresOtherNodes)
{
    auto& zero = Plug(0);
    // Node 0 would pass the identity check, so a 0 here shows that the search did not fall back to
    // it.
    EXPECT_EQ(FindDevice(5), 0);
    EXPECT_EQ(g_hDevice.load(), -1);
    auto& five = Plug(5);
    EXPECT_EQ(FindDevice(5), 1);
    EXPECT_STREQ(g_szDevicePath, "/dev/ttyACM5");
    EXPECT_TRUE(zero.device().requests().empty());
    EXPECT_EQ(five.device().requestCount(RequestKind::Identity), 1u);
}

TEST_F(Discovery, NodeNumbersBeyondTheScanAreTriedWhenNamed)
{
    auto& far = Plug(200);
    EXPECT_EQ(FindDevice(-1), 0) << "a scan stops at node 127";
    EXPECT_TRUE(far.device().requests().empty());
    EXPECT_EQ(FindDevice(200), 1);
    EXPECT_STREQ(g_szDevicePath, "/dev/ttyACM200");
}

TEST_F(Discovery, ConnectWithNoTriesReturnsAtOnceWithoutScanning)
{
    auto& port = Plug(0);
    for (int tries : {0, -1})
    {
        // Starts at 1 so that the 0 expected below can only come from the call.
        int r = 1;
        auto t = TimeOf([&] { r = DeviceConnect(-1, tries); });
        EXPECT_EQ(r, 0);
        // Half of the one-second pause, so even a single failed try would exceed it.
        EXPECT_LT(t, 500ms);
    }
    EXPECT_TRUE(port.device().requests().empty());
    EXPECT_EQ(g_hDevice.load(), -1);
}

TEST_F(Discovery, ConnectReturnsAtOnceOnSuccessAndPausesAfterEachFailedTry)
{
    // Two failed tries make two pauses, about 2 s. If the last pause were skipped the call would
    // take about 1 s and miss the lower bound, which leaves 100 ms for timer tolerance.
    auto t = TimeOf([] { EXPECT_EQ(DeviceConnect(-1, 2), 0); });
    EXPECT_GE(t, 1900ms) << "one second after each failed try, the last one too";
    EXPECT_LT(t, 10000ms);

    Plug(0);
    t = TimeOf([] { EXPECT_EQ(DeviceConnect(-1, 3), 1); });
    EXPECT_LT(t, 900ms) << "no pause after a successful try";
}

TEST_F(Discovery, LineSettingsSeenFromTheMasterSide)
{
    auto& port = Plug(0); // starts as a fresh CDC-ACM node: cooked, CLOCAL set
    const termios before = port.lineSettings();
    // The flags that must be cleared have to be set first, or the checks after the search would
    // pass without proving anything.
    ASSERT_TRUE(before.c_cflag & CLOCAL);
    ASSERT_TRUE(before.c_iflag & ICRNL);
    ASSERT_TRUE(before.c_oflag & OPOST);
    ASSERT_EQ(DoFindDevice(0), 1);

    // Taken while the port is still open, since a rejected node gets its earlier settings back.
    const termios t = port.lineSettings();
    EXPECT_TRUE(t.c_iflag & IGNPAR);
    EXPECT_FALSE(t.c_iflag & ICRNL);
    EXPECT_FALSE(t.c_iflag & IXON);
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_FALSE(t.c_oflag & ONLCR);
    EXPECT_FALSE(t.c_cflag & CLOCAL) << "CLOCAL is cleared, not set";
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    // Everything else stays as the port had it.
    EXPECT_EQ(t.c_iflag & ~(IGNPAR | ICRNL | IXON), before.c_iflag & ~(IGNPAR | ICRNL | IXON));
    // Only these bits are compared: CLOCAL changes on purpose, and on Linux the speed is kept in
    // c_cflag as well.
    EXPECT_EQ(t.c_cflag & (CSIZE | CSTOPB | PARENB | CREAD | HUPCL),
              before.c_cflag & (CSIZE | CSTOPB | PARENB | CREAD | HUPCL));
    EXPECT_EQ(t.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(t.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST_F(Discovery, PortIsNonBlockingAndCloseOnExec)
{
    auto& port = Connect();
    (void)port;
    const int fd = g_hDevice;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    // The access mode is a field, not a single flag, so it is masked out and compared whole.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
}

TEST_F(Discovery, StateDuringAProbeAndAfterAFailedOne)
{
    auto& port = Plug(0);
    struct Seen
    {
        int fd;
        bool connected;
        std::string path;
    };
    // Carries the state out of the interceptor, which runs while DoFindDevice waits for its
    // answer. A promise can be set only once, so this relies on the probe sending a single
    // request.
    std::promise<Seen> seen;
    port.device().setInterceptor(
        [&](const Bytes&) -> std::optional<Bytes>
        {
            seen.set_value(Seen{g_hDevice, DeviceIsConnected(), g_szDevicePath});
            return Bytes{}; // no answer: the candidate fails
        });
    EXPECT_EQ(DoFindDevice(0), 0);
    auto during = seen.get_future();
    // The bounded wait turns a request that never came into a failure, where get() alone would
    // block forever.
    ASSERT_EQ(during.wait_for(kSoon), std::future_status::ready);
    const Seen s = during.get();
    const int fdSeen = s.fd;
    const bool connected = s.connected;
    const std::string pathSeen = s.path;
    EXPECT_GE(fdSeen, 0) << "probing: the candidate's descriptor";
    EXPECT_TRUE(connected);
    // The path is stored only once a node is kept, so during a probe the descriptor is valid while
    // the path is still empty.
    EXPECT_EQ(pathSeen, "");
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_FALSE(DeviceIsConnected());
    EXPECT_STREQ(g_szDevicePath, "");
}

TEST_F(Discovery, CloseInEveryState)
{
    // Closing without a port must do no harm, also twice in a row; the last close of this test
    // repeats that after a real connection.
    DeviceClose();
    DeviceClose();
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_STREQ(g_szDevicePath, "");

    auto& port = Plug(0);
    const int fdsBefore = OpenFdCount();
    ASSERT_EQ(DoFindDevice(0), 1);
    EXPECT_TRUE(DeviceIsConnected());
    DeviceClose();
    EXPECT_FALSE(DeviceIsConnected());
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_STREQ(g_szDevicePath, "");
    EXPECT_EQ(OpenFdCount(), fdsBefore);
    EXPECT_EQ(FdsReferringTo(port.slavePath()), 0);
    DeviceClose();
    EXPECT_EQ(g_hDevice.load(), -1);
}

// Paths compared with the stored one; cases differ only in data.
struct PathCase
{
    const char* query;
    bool connected; // a port is open at /dev/ttyACM0
    bool expected;
};

// PrintToString escapes the query, so the newline case stays readable in the test output.
void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << ::testing::PrintToString(std::string(c.query))
        << (c.connected ? " (open)" : " (closed)");
}

class CheckPath : public PortTest, public ::testing::WithParamInterface<PathCase>
{
};

TEST_P(CheckPath, ComparesByteForByte)
{
    const PathCase& c = GetParam();
    if (c.connected)
        Connect(0);
    // Zero-filled and copied one byte short, so the query is terminated whatever its length.
    char query[DEVICE_PATH_SIZE] = {};
    strncpy(query, c.query, sizeof query - 1);
    EXPECT_EQ(DeviceCheckPath(query), c.expected) << "'" << c.query << "'";
}

// Without a port the stored path is empty, yet an empty query must not match it. "/dev/ttyACM00"
// would pass a comparison of only the stored path's length, and "/dev/ttyACM1" differs in the last
// byte alone.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckPath,
    ::testing::Values(PathCase{"", false, false}, PathCase{"/dev/ttyACM0", false, false},
                      PathCase{"/dev/ttyACM0", true, true}, PathCase{"/dev/ttyACM0\n", true, false},
                      PathCase{"/dev/ttyACM0 ", true, false},
                      PathCase{" /dev/ttyACM0", true, false}, PathCase{"/dev/ttyacm0", true, false},
                      PathCase{"/dev/ttyACM00", true, false}, PathCase{"/dev/ttyACM1", true, false},
                      PathCase{"", true, false}));

// --- readiness waits -----------------------------------------------------------

class ReadinessWaits : public PortTest
{
};

TEST(ReadinessWaitsWithoutPort, LetTheirTimeOutPassExceptWriteSync)
{
    // This test does not use the fixture, so it makes sure itself that no port is open.
    DeviceClose();
    auto t = TimeOf([] { SetDeviceReadTimeout(100); });
    EXPECT_GE(t, 90ms);
    t = TimeOf([] { SetDeviceWriteTimeout(100); });
    EXPECT_GE(t, 90ms);
    // The read and write waits run one after the other: 60 + 60 = 120 ms, checked with 10 ms of
    // tolerance.
    t = TimeOf([] { SetDeviceTimeoutSetting(60, 60); });
    EXPECT_GE(t, 110ms);
    t = TimeOf([] { SetDeviceWriteSync(); });
    EXPECT_LT(t, 2000ms);
    // The values are stored without a port too, and the 60 ms of the combined call replace the
    // earlier 100 ms.
    EXPECT_EQ(g_nReadTimeout.load(), 60000u);
    EXPECT_EQ(g_nWriteTimeout.load(), 60000u);
}

TEST_F(ReadinessWaits, StoredTimeOutsAreMicrosecondsIn64Bits)
{
    auto& port = Connect();
    auto t = TimeOf([] { SetDeviceReadTimeout(50); });
    EXPECT_EQ(g_nReadTimeout.load(), 50000u);
    EXPECT_GE(t, 45ms);
    // The wait still takes place, with the 50 ms stored before.
    t = TimeOf([] { SetDeviceReadTimeout(0xFFFFFFFFu); });
    EXPECT_EQ(g_nReadTimeout.load(), 50000u) << "0xFFFFFFFF keeps the stored value";
    EXPECT_GE(t, 45ms);

    // With input queued the wait returns at once, so a time-out beyond
    // 32-bit microseconds can be stored and checked without waiting for it.
    port.device().inject({0x01});
    // Must hold before going on: without queued input the next call would wait its full 4294968
    // ms, over 71 minutes.
    ASSERT_TRUE(PortHasInput(kSoon));
    // The smallest count of milliseconds that overflows 32-bit microseconds: 4294968000 is 704
    // above 2^32, so a 32-bit product would store 704.
    t = TimeOf([] { SetDeviceReadTimeout(4294968u); });
    EXPECT_EQ(g_nReadTimeout.load(), 4294968000ull);
    EXPECT_LT(t, 2500ms);
    // This one returns early because the port has output room, not because of the queued input.
    t = TimeOf([] { SetDeviceWriteTimeout(4294968u); });
    EXPECT_EQ(g_nWriteTimeout.load(), 4294968000ull);
    EXPECT_LT(t, 2500ms);
}

TEST_F(ReadinessWaits, ReturnWhenThePortIsReady)
{
    auto& port = Connect();
    auto t = TimeOf([] { SetDeviceWriteTimeout(5000); });
    EXPECT_LT(t, 2500ms) << "an idle port has output room";
    t = TimeOf([] { SetDeviceWriteSync(); });
    EXPECT_LT(t, 2500ms);

    auto waiter = std::async(std::launch::async, [] { SetDeviceReadTimeout(10000); });
    // A time-out is the wanted result here: with no input the waiter must still be blocked after
    // 300 ms.
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    port.device().inject({0x42});
    EXPECT_EQ(waiter.wait_for(kSoon), std::future_status::ready);
}

TEST_F(ReadinessWaits, WriteWaitOnAFullPortTakesItsTimeOut)
{
    auto& port = Connect();
    FillPort(port.device());
    // A fatal assertion inside FillPort leaves only that helper, so the test has to stop itself.
    if (HasFatalFailure())
        return;
    auto t = TimeOf([] { SetDeviceWriteTimeout(300); });
    EXPECT_GE(t, 280ms);
}

// --- probes and the API lock -------------------------------------------------

// A device call made while a node is probed waits for the probe: the identity
// exchange is never interleaved with another request on the wire.
TEST_F(Discovery, DeviceCallDuringAProbeWaitsForIt)
{
    auto& port = Plug(0);
    port.device().setReplyShape({200ms, 0, {}}); // late, yet within 300 ms
    port.device().setRawHandler([](const Bytes&) { return Bytes{0xC0, 0xC1, 0xC2, 0xC3}; });

    auto scan = std::async(std::launch::async, [] { return FindDevice(-1); });
    // The identity request is 5 bytes long, so once they have arrived the probe is under way and
    // its answer is still being held back.
    ASSERT_TRUE(port.device().waitForReceived(5, kSoon));
    port.device().setReplyShape({}); // the command's own reply comes at once
    unsigned char cmd[2] = {0x7B, 0x00}, reply[4] = {};
    // Called while the scan is waiting for its answer, so it has to block until the probe ends and
    // then use the port that was kept.
    const int code = ZELPSendCommand(cmd, 2, reply, 4);
    ASSERT_EQ(scan.wait_for(kSoon), std::future_status::ready);
    EXPECT_EQ(scan.get(), 1);

    EXPECT_EQ(code, COMMAND_SUCCESS);
    EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0xC0, 0xC1, 0xC2, 0xC3}));
    const auto log = port.device().log();
    // Two separate entries show that the bytes of the two requests were not mixed.
    ASSERT_EQ(log.received.size(), 2u);
    EXPECT_EQ(log.received[0].data, zelpvdev::identityRequest());
    EXPECT_EQ(log.received[1].data, Bytes(cmd, cmd + 2));
    ASSERT_GE(log.sent.size(), 1u);
    EXPECT_EQ(log.sent[0].data.size(), 64u);
    EXPECT_GE(log.received[1].time, log.sent[0].time)
        << "the command reached the device before the identity answer left it";
    // The command's reply must not have ended up in the identity block.
    EXPECT_EQ(Bytes(g_DeviceHWInfo, g_DeviceHWInfo + 64), port.device().identity());
}

} // namespace
} // namespace devtest
