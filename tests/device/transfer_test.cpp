// Timed transfers and command exchanges on a virtual device.
#include <sys/resource.h>

#include <future>
#include <thread>

#include "port_fixture.h"

namespace devtest
{
namespace
{

// Bytes count up from first and wrap past 255 through the cast: Pattern(64, 0x80) gives 0x80 to
// 0xBF. Up to 256 bytes no value repeats, so a lost, doubled or misplaced byte shows in a
// comparison.
Bytes Pattern(std::size_t n, std::uint8_t first)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}

// --- no open port: nothing waits --------------------------------------------

TEST(TransfersWithoutPort, FailAtOnceWhateverTheTimeOut)
{
    // Closed first so that a port still open from an earlier test in the same process cannot take
    // these calls.
    DeviceClose();
    unsigned char buf[64] = {};
    int len = 64;
    auto t = TimeOf(
        [&]
        {
            EXPECT_EQ(ReadData(buf, 64, 10000), -1);
            EXPECT_EQ(WriteData(buf, 5, 10000), -1);
            EXPECT_EQ(SendCommand(buf, 1, buf, 64, 10000), COMMAND_TRANSFER_FAILED);
            EXPECT_EQ(SendCommandEx(buf, 1, buf, &len, 10000), COMMAND_TRANSFER_FAILED);
            SwitchToDeviceControl();
        });
    // Each of the four calls with a time-out asks for 10 s, so a single one that really waited
    // would break this bound.
    EXPECT_LT(t, 2000ms);
    // A failed exchange leaves the caller's wanted length as it was.
    EXPECT_EQ(len, 64);
}

class Transfers : public PortTest
{
};

TEST_F(Transfers, AnswerInTwoPiecesIsReadOnePieceAtATime)
{
    auto& port = Connect();
    const Bytes answer = Pattern(64, 0x80);
    // Copied: the device's thread may still answer after the body's locals are gone.
    port.device().setRawHandler([answer](const Bytes&) { return answer; });
    // The 64-byte answer is cut after 40 bytes, and the other 24 follow 300 ms later, well within
    // the 3000 ms each read allows.
    port.device().setReplyShape({0ms, 40, 300ms});

    unsigned char cmd = 0x70;
    ASSERT_EQ(WriteData(&cmd, 1, 200), 1);
    unsigned char buf[64] = {};
    // The read ends with the first input it gets and does not wait on for the full 64 bytes, so a
    // caller has to add up the pieces itself.
    EXPECT_EQ(ReadData(buf, 64, 3000), 40);
    EXPECT_EQ(ReadData(buf + 40, 64, 3000), 24);
    EXPECT_EQ(Bytes(buf, buf + 64), answer);
}

TEST_F(Transfers, ZeroTimeOutReturnsOnlyWhatIsQueued)
{
    auto& port = Connect();
    port.device().inject(Pattern(10, 1));
    ASSERT_TRUE(PortHasInput(kSoon));
    // Let both pieces of a possibly split delivery arrive.
    ASSERT_TRUE(port.device().waitForSent(10, kSoon));

    unsigned char buf[64] = {};
    // Taking 4 of the 10 queued bytes must leave 6 for the next read. The third read finds the
    // queue empty and gives -1, not 0. The times are summed, so the limit holds for all three
    // reads together.
    Millis t = TimeOf([&] { EXPECT_EQ(ReadData(buf, 4, 0), 4); });
    int rest = 0;
    t += TimeOf([&] { rest = ReadData(buf + 4, 64, 0); });
    EXPECT_EQ(rest, 6);
    EXPECT_EQ(Bytes(buf, buf + 10), Pattern(10, 1));
    t += TimeOf([&] { EXPECT_EQ(ReadData(buf, 64, 0), -1); });
    EXPECT_LT(t, 1000ms);
}

TEST_F(Transfers, LateReplyIsReadByTheNextExchange)
{
    auto& port = Connect();
    const Bytes first = Pattern(8, 0xA0), second = Pattern(8, 0xB0);
    port.device().setRawHandler([first, second](const Bytes& req)
                                { return req[0] == 0x71 ? first : second; });
    // The reply comes after 600 ms, three times the 200 ms the first exchange waits, so that
    // exchange has failed before any byte arrives.
    port.device().setReplyShape({600ms, 0, {}});

    unsigned char cmd = 0x71, buf[8] = {};
    EXPECT_EQ(SendCommand(&cmd, 1, buf, 8, 200), COMMAND_TRANSFER_FAILED);
    // The late reply must be queued before the second command goes out; otherwise the order of the
    // two replies would be left to chance.
    ASSERT_TRUE(port.device().waitForSent(8, kSoon));
    ASSERT_TRUE(PortHasInput(kSoon));

    port.device().setReplyShape({});
    cmd = 0x72;
    // An exchange does not discard input that is already queued: command 0x72 succeeds with the
    // reply to 0x71, and its own reply stays behind for the read below.
    EXPECT_EQ(SendCommand(&cmd, 1, buf, 8, 2000), COMMAND_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + 8), first);
    EXPECT_EQ(ReadData(buf, 8, 2000), 8);
    EXPECT_EQ(Bytes(buf, buf + 8), second);
}

TEST_F(Transfers, PortThatNeverTakesOutputFailsAfterOneTimeOut)
{
    auto& port = Connect();
    FillPort(port.device());
    // A fatal assertion inside a helper returns only from the helper, so the test has to stop here
    // itself.
    if (HasFatalFailure())
        return;
    unsigned char req[5] = {0x12, 0x55, 0xAA, 0x00, 0x00};
    Millis t = TimeOf([&] { EXPECT_EQ(WriteData(req, 5, 1000), -1); });
    // The lower bound leaves 50 ms for timer tolerance. The upper one stays below 2000 ms, which
    // two waits in a row would need.
    EXPECT_GE(t, 950ms);
    EXPECT_LT(t, 1900ms) << "more than one time-out in all";
    unsigned char buf[8];
    EXPECT_EQ(SendCommand(req, 5, buf, 8, 200), COMMAND_TRANSFER_FAILED);
}

// Command exchanges that differ only in what the device answers and in the
// length the caller wants.
struct ExchangeCase
{
    const char* name;
    bool ex;                // SendCommandEx instead of SendCommand
    std::size_t replySize;  // bytes the device answers (0: none)
    int wanted;             // the reply length asked for
    int code;               // expected result code
    // Rows for SendCommand hold 0 here, and the test does not compare it.
    int length;             // expected wanted length afterwards (SendCommandEx)
    std::size_t read;       // reply bytes expected in the buffer
    std::size_t leftQueued; // reply bytes still queued afterwards
};

// GoogleTest finds this overload through the argument's type and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const ExchangeCase& c, std::ostream* os)
{
    *os << c.name;
}

class Exchanges : public PortTest, public ::testing::WithParamInterface<ExchangeCase>
{
};

TEST_P(Exchanges, ResultCodeAndLength)
{
    const ExchangeCase& c = GetParam();
    auto& port = Connect();
    // The longest reply in the table is 64 bytes, 0x40 to 0x7F, so no reply byte is 0. That lets
    // the zero at buf[c.read] prove that the exchange stored nothing further.
    const Bytes reply = Pattern(c.replySize, 0x40);
    port.device().setRawHandler([reply](const Bytes&) { return reply; });

    unsigned char cmd[2] = {0x7E, 0x01}, buf[128] = {};
    int len = c.wanted;
    int code =
        c.ex ? SendCommandEx(cmd, 2, buf, &len, 1000) : SendCommand(cmd, 2, buf, c.wanted, 1000);
    EXPECT_EQ(code, c.code);
    if (c.ex)
    {
        EXPECT_EQ(len, c.length);
    }
    EXPECT_EQ(Bytes(buf, buf + c.read), Bytes(reply.begin(), reply.begin() + c.read));
    EXPECT_EQ(buf[c.read], 0) << "more than " << c.read << " bytes read";
    // The device logs requests on its own thread, so both command bytes must have arrived before
    // the log is compared.
    ASSERT_TRUE(port.device().waitForReceived(2, kSoon));
    EXPECT_EQ(port.device().requests(), std::vector<Bytes>{Bytes(cmd, cmd + 2)});

    // What the exchange did not read is still queued for the next read.
    if (c.leftQueued)
    {
        // Waits for the whole reply, since a read may return just the first part. In
        // ExWants8Gets12 the device sends 12, the exchange takes 8 and this read gets the other 4.
        ASSERT_TRUE(port.device().waitForSent(reply.size(), kSoon));
        ASSERT_TRUE(PortHasInput(kSoon));
        unsigned char rest[128];
        EXPECT_EQ(ReadData(rest, 128, 1000), static_cast<int>(c.leftQueued));
    }
}

// A short reply lowers the length to what was read (64 to 27), while a failure keeps it (27 stays
// 27). With 0 wanted, SendCommandEx still needs input to arrive to succeed, but leaves it queued.
INSTANTIATE_TEST_SUITE_P(
    Table, Exchanges,
    ::testing::Values(
        //           name                   ex     reply want code                    len read left
        ExchangeCase{"ExWants64Gets27", true, 27, 64, COMMAND_SHORT_TRANSFER, 27, 27, 0},
        ExchangeCase{"ExWants64Gets64", true, 64, 64, COMMAND_SUCCESS, 64, 64, 0},
        ExchangeCase{"ExWants8Gets12", true, 12, 8, COMMAND_SUCCESS, 8, 8, 4},
        ExchangeCase{"ExWants0GetsInputLeftQueued", true, 5, 0, COMMAND_SUCCESS, 0, 0, 5},
        ExchangeCase{"ExWants0NoInput", true, 0, 0, COMMAND_TRANSFER_FAILED, 0, 0, 0},
        ExchangeCase{"ExNoReply", true, 0, 27, COMMAND_TRANSFER_FAILED, 27, 0, 0},
        ExchangeCase{"Wants64Gets27", false, 27, 64, COMMAND_SHORT_TRANSFER, 0, 27, 0},
        ExchangeCase{"Wants64Gets64", false, 64, 64, COMMAND_SUCCESS, 0, 64, 0},
        ExchangeCase{"Wants0DoesNotRead", false, 6, 0, COMMAND_SUCCESS, 0, 0, 6},
        ExchangeCase{"NoReply", false, 0, 4, COMMAND_TRANSFER_FAILED, 0, 0, 0}),
    [](const ::testing::TestParamInfo<ExchangeCase>& i) { return std::string(i.param.name); });

TEST_F(Transfers, NullReplyBufferMeansNoRead)
{
    auto& port = Connect();
    port.device().setRawHandler([](const Bytes&) { return Bytes{1, 2, 3}; });
    unsigned char cmd = 0x7D;
    int len = 3;
    // Each request is let reach the device before the next, so that the
    // device sees three requests rather than one chunk of three bytes.
    EXPECT_EQ(SendCommand(&cmd, 1, nullptr, 3, 1000), COMMAND_SUCCESS);
    // The counts are running totals of three replies of 3 bytes: 3, 6, then 9.
    ASSERT_TRUE(port.device().waitForSent(3, kSoon));
    EXPECT_EQ(SendCommandEx(&cmd, 1, nullptr, &len, 1000), COMMAND_SUCCESS);
    ASSERT_TRUE(port.device().waitForSent(6, kSoon));
    unsigned char buf[3];
    EXPECT_EQ(SendCommandEx(&cmd, 1, buf, nullptr, 1000), COMMAND_SUCCESS);
    // Without a reply buffer the length is not updated, although the exchange succeeded.
    EXPECT_EQ(len, 3);
    ASSERT_TRUE(port.device().waitForSent(9, kSoon));
    ASSERT_TRUE(PortHasInput(kSoon));
    unsigned char all[16];
    int n = 0;
    // All three replies are still queued (they may come in several reads).
    for (int r; n < 9 && (r = ReadData(all + n, 16 - n, 1000)) > 0;)
        n += r;
    EXPECT_EQ(n, 9);
}

TEST_F(Transfers, NegativeSizesFailWithoutTouchingThePort)
{
    auto& port = Connect();
    port.device().inject({0x11, 0x22});
    ASSERT_TRUE(port.device().waitForSent(2, kSoon));
    ASSERT_TRUE(PortHasInput(kSoon));

    // The first byte is 0x5A, so a request sent by mistake would stand out in the device's log.
    unsigned char buf[64] = {0x5A};
    int len = -1;
    EXPECT_EQ(ReadData(buf, -1, 0), -1);
    EXPECT_EQ(WriteData(buf, -1, 200), -1);
    EXPECT_EQ(SendCommand(buf, -1, buf, 4, 200), COMMAND_TRANSFER_FAILED);
    EXPECT_EQ(SendCommand(buf, 1, buf, -1, 200), COMMAND_TRANSFER_FAILED);
    EXPECT_EQ(SendCommandEx(buf, 1, buf, &len, 200), COMMAND_TRANSFER_FAILED);
    EXPECT_EQ(len, -1);

    // Nothing was written, and the queued bytes are still there.
    unsigned char probe = 0x43;
    // Bytes reach the device in order, so once this valid write has arrived, anything the failed
    // calls had written would be in the log before it.
    ASSERT_EQ(WriteData(&probe, 1, 200), 1);
    ASSERT_TRUE(port.device().waitForReceived(1, kSoon));
    EXPECT_EQ(port.device().requests(), std::vector<Bytes>{Bytes{0x43}});
    EXPECT_EQ(ReadData(buf, 64, 1000), 2);
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x11, 0x22}));
}

TEST_F(Transfers, DeviceControlByteIsOneWriteWithNoAnswer)
{
    auto& port = Connect();
    SwitchToDeviceControl();
    ASSERT_TRUE(port.device().waitForReceived(1, kSoon));
    EXPECT_EQ(port.device().requests(), std::vector<Bytes>{Bytes{0x43}});
    unsigned char buf[4];
    EXPECT_EQ(ReadData(buf, 4, 300), -1);
}

// A time-out above 4,294,967 ms does not fit 32-bit microseconds; it must not
// wrap round to a short wait.  0xFFFFFFFF waits without limit.
TEST_F(Transfers, LongTimeOutsWaitUntilInputArrives)
{
    auto& port = Connect();
    // 4294968 ms is 4,294,968,000 microseconds, which is 704 above 2^32: a wrapped value would
    // wait less than a millisecond.
    for (unsigned timeout : {4294968u, 0xFFFFFFFFu})
    {
        // The async policy forces a thread of its own; a deferred call would not start, and
        // wait_for would report deferred instead of timeout.
        auto reader = std::async(std::launch::async,
                                 [timeout]
                                 {
                                     unsigned char buf[8];
                                     return ReadData(buf, 8, timeout);
                                 });
        EXPECT_EQ(reader.wait_for(500ms), std::future_status::timeout)
            << "ReadData(" << timeout << ") gave up early";
        port.device().inject({0x01, 0x02, 0x03});
        ASSERT_EQ(reader.wait_for(kSoon), std::future_status::ready);
        EXPECT_EQ(reader.get(), 3);
    }
}

// Readiness waits use poll(), so a port with a descriptor of 1024 or more
// still works.
TEST_F(Transfers, HighDescriptorNumberWorks)
{
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    // dup2 refuses a number at or above the soft limit, so the limit has to lie above 1500.
    const rlim_t want = 1600;
    if (lim.rlim_cur < want)
    {
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < want)
            GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << lim.rlim_max << " is below " << want;
        rlimit raised = lim;
        raised.rlim_cur = want;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    auto& port = Connect();
    const int low = g_hDevice;
    // The duplicate exists before the low descriptor is closed, so the port is never without an
    // open descriptor and the connection is kept.
    ASSERT_EQ(dup2(low, 1500), 1500);
    g_hDevice = 1500;
    close(low);

    port.device().setRawHandler([](const Bytes&) { return Bytes{9, 8, 7}; });
    unsigned char cmd = 0x7C, buf[3] = {};
    EXPECT_EQ(SendCommand(&cmd, 1, buf, 3, 2000), COMMAND_SUCCESS);
    EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{9, 8, 7}));
    port.device().inject({1});
    // The total is 4: the 3 reply bytes and the injected one.
    ASSERT_TRUE(port.device().waitForSent(4, kSoon));
    // With a byte already queued the call must return well before its 5000 ms, and it must not
    // consume that byte, which the next read expects.
    auto t = TimeOf([] { SetDeviceReadTimeout(5000); });
    EXPECT_LT(t, 2500ms);
    EXPECT_EQ(ReadData(buf, 3, 1000), 1);
    DeviceClose();
    // F_GETFD fails on a closed descriptor, which shows that DeviceClose closed the number now
    // held in g_hDevice.
    EXPECT_EQ(fcntl(1500, F_GETFD), -1);
    setrlimit(RLIMIT_NOFILE, &lim);
}

} // namespace
} // namespace devtest
