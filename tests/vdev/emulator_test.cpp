// Tests of the virtual device emulator itself: its behaviour on any
// descriptor (socket pairs, no private /dev needed) and its pty plumbing
// (inside the private /dev).
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "zelpvdev/testing.h"

using namespace std::chrono_literals;
using zelpvdev::Bytes;
using zelpvdev::Clock;
using zelpvdev::Device;
using zelpvdev::IdentityFault;
using zelpvdev::ReplyShape;
using zelpvdev::RequestKind;
using zelpvdev::VirtualPort;

namespace
{

// Generous bound for things that should happen "at once".
constexpr auto kSoon = 5000ms;

// Returns void because the ASSERT macros need that. A failure here leaves only this helper; the
// calling test goes on.
void WriteBytes(int fd, const Bytes& b)
{
    ASSERT_EQ(::write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
}

// One read after waiting up to `timeout` for input; empty on time-out.
Bytes ReadOnce(int fd, std::chrono::milliseconds timeout)
{
    // A time-out, a poll error and a hang-up without data all end in the same empty result, so a
    // caller cannot tell them apart.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLIN))
        return {};
    std::uint8_t buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
}

// Gathers reads until `n` bytes came or `quiet` passed without input.
Bytes ReadUpTo(int fd, std::size_t n, std::chrono::milliseconds quiet)
{
    Bytes all;
    while (all.size() < n)
    {
        // The quiet time starts anew with each read, so the whole call may take longer than
        // `quiet`. One read can also bring more than is still wanted; the surplus is returned too,
        // so comparisons notice extra bytes.
        Bytes b = ReadOnce(fd, quiet);
        if (b.empty())
            break;
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

// A device served on one end of a stream socket pair; the test talks on the
// other end.  Shows that the behaviour needs no pty.
class DeviceOnSocket : public ::testing::Test
{
  protected:
    // The device serves fds_[0] and the test keeps fds_[1], so both directions run over one pair.
    void SetUp() override
    {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        device_.start(fds_[0]);
    }
    void TearDown() override
    {
        // Stopped while its descriptor is still open. In the other order the device could go on
        // using a number that a later open has been given again.
        device_.stop();
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int peer() const { return fds_[1]; }

    Device device_;
    int fds_[2] = {-1, -1};
};

TEST_F(DeviceOnSocket, AnswersIdentityAndReadingAndRecordsRequests)
{
    // Taken before the first write, as the lower bound for the time of the first request.
    auto before = Clock::now();
    WriteBytes(peer(), zelpvdev::identityRequest());
    EXPECT_EQ(ReadUpTo(peer(), 64, kSoon), zelpvdev::defaultIdentityBlock());
    // Sent only after the first answer has been read, which is why sent[0] must not be later than
    // received[1] in the checks below.
    WriteBytes(peer(), {0x14});
    EXPECT_EQ(ReadUpTo(peer(), 27, kSoon), zelpvdev::defaultReadingReply());

    auto log = device_.log();
    ASSERT_EQ(log.received.size(), 2u);
    EXPECT_EQ(log.received[0].data, zelpvdev::identityRequest());
    EXPECT_EQ(log.received[1].data, Bytes{0x14});
    EXPECT_GE(log.received[0].time, before);
    EXPECT_LE(log.received[0].time, log.sent[0].time);
    EXPECT_LE(log.sent[0].time, log.received[1].time);
    EXPECT_EQ(device_.requestCount(RequestKind::Identity), 1u);
    EXPECT_EQ(device_.requestCount(RequestKind::Reading), 1u);
}

TEST_F(DeviceOnSocket, SettingFrameAndDeviceControlGetNoAnswerRawGoesToHandler)
{
    std::vector<Bytes> seen;
    device_.setRawHandler(
        [&seen](const Bytes& req)
        {
            seen.push_back(req);
            // A request of two bytes gets three bytes back; for other lengths the empty result
            // means no answer.
            return req.size() == 2 ? Bytes{0xA0, 0xA1, 0xA2} : Bytes{};
        });
    WriteBytes(peer(), {0x00, 1, 2, 3, 4, 0, 1, 0});
    // The count is the total since the start, hence 8, 9 and 10 for frames of 8, 1 and 1 bytes.
    // Waiting between the writes also keeps the stream from joining two requests into one read.
    ASSERT_TRUE(device_.waitForReceived(8, kSoon));
    WriteBytes(peer(), {0x43});
    ASSERT_TRUE(device_.waitForReceived(9, kSoon));
    WriteBytes(peer(), {0x99});
    ASSERT_TRUE(device_.waitForReceived(10, kSoon));
    WriteBytes(peer(), {0x77, 0x01});
    EXPECT_EQ(ReadUpTo(peer(), 3, kSoon), (Bytes{0xA0, 0xA1, 0xA2}));
    // The only bytes written are the handler's answer.
    EXPECT_EQ(device_.sentBytes(), 3u);
    EXPECT_EQ(device_.requestCount(RequestKind::Setting), 1u);
    EXPECT_EQ(device_.requestCount(RequestKind::DeviceControl), 1u);
    EXPECT_EQ(seen, (std::vector<Bytes>{{0x99}, {0x77, 0x01}}));
}

// The library writes the next request right after a setting frame (which
// gets no answer), so both may arrive in one read.
TEST_F(DeviceOnSocket, SettingFramesSharingAReadWithTheNextRequestAreEachTheirOwn)
{
    const Bytes setting = {0x00, 1, 2, 3, 4, 0, 1, 0};
    Bytes together = setting;
    together.insert(together.end(), setting.begin(), setting.end());
    together.push_back(0x14);
    // One write of 8 + 8 + 1 = 17 bytes, which the device has to split into three requests by
    // itself.
    WriteBytes(peer(), together);
    EXPECT_EQ(ReadUpTo(peer(), 27, kSoon), zelpvdev::defaultReadingReply());
    const auto log = device_.log();
    ASSERT_EQ(log.received.size(), 3u);
    EXPECT_EQ(log.received[0].data, setting);
    EXPECT_EQ(log.received[1].data, setting);
    EXPECT_EQ(log.received[2].data, Bytes{0x14});
}

TEST_F(DeviceOnSocket, InterceptorOverridesBuiltInAnswers)
{
    // The interceptor has three outcomes: bytes replace the answer, empty Bytes suppress it, and
    // nullopt leaves the request to the built-in behaviour.
    device_.setInterceptor(
        [](const Bytes& req) -> std::optional<Bytes>
        {
            if (req == Bytes{0x43})
                return Bytes{0x43, 0x4F, 0x4B};
            if (req == zelpvdev::identityRequest())
                return Bytes{}; // silence
            return std::nullopt;
        });
    WriteBytes(peer(), {0x43});
    EXPECT_EQ(ReadUpTo(peer(), 3, kSoon), (Bytes{0x43, 0x4F, 0x4B}));
    WriteBytes(peer(), zelpvdev::identityRequest());
    // 1 byte for 0x43 plus 5 for the identity request. Waiting here keeps the next byte from being
    // read together with them.
    ASSERT_TRUE(device_.waitForReceived(6, kSoon));
    WriteBytes(peer(), {0x14});
    // The reading reply comes, the identity answer never did.
    EXPECT_EQ(ReadUpTo(peer(), 27, kSoon), zelpvdev::defaultReadingReply());
}

TEST_F(DeviceOnSocket, LateAnswerStillRecordsLaterRequestsAtOnce)
{
    // The fields are the delay before the answer, the size of the first part and the gap before
    // the rest. A part size of 0 sends the answer whole.
    device_.setReplyShape(ReplyShape{300ms, 0, {}});
    auto t0 = Clock::now();
    WriteBytes(peer(), zelpvdev::identityRequest());
    ASSERT_TRUE(device_.waitForReceived(5, kSoon));
    WriteBytes(peer(), {0x43});
    ASSERT_TRUE(device_.waitForReceived(6, kSoon));
    EXPECT_EQ(ReadUpTo(peer(), 64, kSoon), zelpvdev::defaultIdentityBlock());
    auto log = device_.log();
    // Only the identity answer is sent, since 0x43 has no built-in answer.
    ASSERT_EQ(log.sent.size(), 1u);
    // t0 was taken before the request was written, so the measured time can only be longer than
    // the delay, not shorter.
    EXPECT_GE(log.sent[0].time - t0, 300ms);
    // The second request reached the device before the late answer left it.
    ASSERT_EQ(log.received.size(), 2u);
    EXPECT_LT(log.received[1].time, log.sent[0].time);
}

TEST_F(DeviceOnSocket, SplitAnswerComesInTwoWritesWithTheGap)
{
    device_.setReplyShape(ReplyShape{0ms, 40, 300ms});
    WriteBytes(peer(), zelpvdev::identityRequest());
    // A single read is enough to see the split: the remaining 24 bytes leave 300 ms after the
    // first 40, so they are not yet there to be read along.
    Bytes first = ReadOnce(peer(), kSoon);
    EXPECT_EQ(first.size(), 40u);
    Bytes rest = ReadUpTo(peer(), 24, kSoon);
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, zelpvdev::defaultIdentityBlock());
    auto sent = device_.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].data.size(), 40u);
    EXPECT_EQ(sent[1].data.size(), 24u);
    EXPECT_GE(sent[1].time - sent[0].time, 300ms);
}

TEST_F(DeviceOnSocket, ForeignDeviceRecordsButNeverAnswers)
{
    device_.setForeign(true);
    WriteBytes(peer(), zelpvdev::identityRequest());
    ASSERT_TRUE(device_.waitForReceived(5, kSoon));
    WriteBytes(peer(), {0x14});
    ASSERT_TRUE(device_.waitForReceived(6, kSoon));
    // The wait starts only when both requests are on record, so the silence is not just a device
    // that has yet to read them.
    EXPECT_TRUE(ReadOnce(peer(), 300ms).empty());
    EXPECT_EQ(device_.sentBytes(), 0u);
}

TEST_F(DeviceOnSocket, InjectWritesUnaskedBytes)
{
    device_.inject({0xDE, 0xAD});
    EXPECT_EQ(ReadUpTo(peer(), 2, kSoon), (Bytes{0xDE, 0xAD}));
    // Injected bytes need no request, so the record of received data stays empty.
    EXPECT_TRUE(device_.log().received.empty());
}

TEST_F(DeviceOnSocket, WaitTimesOutWhenNothingHappens)
{
    auto t0 = Clock::now();
    EXPECT_FALSE(device_.waitForReceived(1, 100ms));
    EXPECT_GE(Clock::now() - t0, 100ms);
    device_.clearLog();
    EXPECT_EQ(device_.receivedBytes(), 0u);
}

// Every identity fault, compared with the answer it should produce.
struct FaultCase
{
    IdentityFault fault;
    // Number of bytes that should arrive, 0 for no answer.
    std::size_t size;
    bool signature; // "TAV" at bytes 5..7
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << zelpvdev::toString(c.fault);
}

// DeviceOnSocket is already a Test, so only the parameter interface is added to it.
class IdentityFaults : public DeviceOnSocket, public ::testing::WithParamInterface<FaultCase>
{
};

TEST_P(IdentityFaults, AnswerHasTheFaultsShape)
{
    const FaultCase& c = GetParam();
    device_.setIdentityFault(c.fault);
    WriteBytes(peer(), zelpvdev::identityRequest());
    // 80 is more than the longest answer of 65 bytes, so reading goes on until the line falls
    // quiet and a surplus byte is not missed. For a silent device the quiet time is the whole
    // wait, hence the shorter one.
    Bytes got = ReadUpTo(peer(), 80, c.size ? 500ms : 300ms);
    EXPECT_EQ(got.size(), c.size);
    // The expected bytes come from the emulator's own identityAnswer, so the size and signature in
    // the table serve as a second check that does not depend on it.
    EXPECT_EQ(got, zelpvdev::identityAnswer(c.fault, zelpvdev::defaultIdentityBlock()));
    // The length is tested first, because an empty answer has no bytes 5 to 7.
    bool sig = got.size() >= 8 && got[5] == 'T' && got[6] == 'A' && got[7] == 'V';
    EXPECT_EQ(sig, c.signature);
}

// Short63 and Long65 still carry the signature: their length differs, but bytes 5 to 7 do not. The
// names from toString become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, IdentityFaults,
                         ::testing::Values(FaultCase{IdentityFault::None, 64, true},
                                           FaultCase{IdentityFault::Silent, 0, false},
                                           FaultCase{IdentityFault::Short63, 63, true},
                                           FaultCase{IdentityFault::Long65, 65, true},
                                           FaultCase{IdentityFault::LowerCase, 64, false},
                                           FaultCase{IdentityFault::ShiftedEarly, 64, false},
                                           FaultCase{IdentityFault::ShiftedLate, 64, false},
                                           FaultCase{IdentityFault::WrongSignature, 64, false},
                                           FaultCase{IdentityFault::Garbage, 64, false}),
                         [](const ::testing::TestParamInfo<FaultCase>& i)
                         { return std::string(zelpvdev::toString(i.param.fault)); });

// In the default block the signature starts at byte 5. ShiftedEarly puts it at 4 and ShiftedLate
// at 6, and the late form matches the original again from byte 16 on. Long65 adds its byte behind
// the unchanged 64.
TEST(IdentityAnswer, ShiftsKeepTheOtherBytes)
{
    Bytes block = zelpvdev::defaultIdentityBlock();
    Bytes early = zelpvdev::identityAnswer(IdentityFault::ShiftedEarly, block);
    EXPECT_EQ(Bytes(early.begin() + 4, early.begin() + 7), (Bytes{'T', 'A', 'V'}));
    Bytes late = zelpvdev::identityAnswer(IdentityFault::ShiftedLate, block);
    EXPECT_EQ(Bytes(late.begin() + 6, late.begin() + 9), (Bytes{'T', 'A', 'V'}));
    EXPECT_EQ(Bytes(late.begin() + 16, late.end()), Bytes(block.begin() + 16, block.end()));
    Bytes longer = zelpvdev::identityAnswer(IdentityFault::Long65, block);
    EXPECT_EQ(Bytes(longer.begin(), longer.begin() + 64), block);
}

TEST(Hex, RoundTripAndErrors)
{
    EXPECT_EQ(zelpvdev::toHex({0x12, 0x55, 0xAA, 0x00}), "12 55 AA 00");
    // Spaces, colons and dashes may stand between pairs of digits, and either letter case is
    // accepted.
    EXPECT_EQ(zelpvdev::parseHex("12 55:aa-00"), (Bytes{0x12, 0x55, 0xAA, 0x00}));
    EXPECT_EQ(zelpvdev::parseHex("1255AA"), (Bytes{0x12, 0x55, 0xAA}));
    // Empty text is a valid result with no bytes, not an error.
    EXPECT_EQ(zelpvdev::parseHex(""), Bytes{});
    // An odd number of digits fails, and so does a separator that splits a pair, as in "1 23".
    EXPECT_FALSE(zelpvdev::parseHex("123"));
    EXPECT_FALSE(zelpvdev::parseHex("1 23"));
    EXPECT_FALSE(zelpvdev::parseHex("zz"));
}

TEST(DefaultMessages, MatchTheDevice)
{
    Bytes b = zelpvdev::defaultIdentityBlock();
    ASSERT_EQ(b.size(), 64u);
    EXPECT_EQ(Bytes(b.begin() + 5, b.begin() + 16),
              (Bytes{'T', 'A', 'V', 0x05, 0x11, 0x16, 0x00, 0x2A, 0x03, 0x01, 0x02}));
    Bytes r = zelpvdev::defaultReadingReply();
    ASSERT_GE(r.size(), 27u);
    EXPECT_EQ(r[0], 0x14);
    EXPECT_EQ(zelpvdev::classify({0x12, 0x55, 0xAA, 0x00, 0x00}), RequestKind::Identity);
    // The whole message decides: an identity request without its last byte is Raw, and so is 0x14
    // sent twice.
    EXPECT_EQ(zelpvdev::classify({0x12, 0x55, 0xAA, 0x00}), RequestKind::Raw);
    EXPECT_EQ(zelpvdev::classify({0x00, 1, 2, 3, 4, 5, 6, 0}), RequestKind::Setting);
    EXPECT_EQ(zelpvdev::classify({0x00, 1}), RequestKind::Raw);
    EXPECT_EQ(zelpvdev::classify({0x43}), RequestKind::DeviceControl);
    EXPECT_EQ(zelpvdev::classify({0x14}), RequestKind::Reading);
    EXPECT_EQ(zelpvdev::classify({0x14, 0x14}), RequestKind::Raw);
}

// --- the pty plumbing, inside the private /dev ------------------------------

int OpenRawSlave(const std::string& path)
{
    // O_NOCTTY keeps the slave from becoming the controlling terminal of the test. O_NONBLOCK lets
    // StalledDevice below see EAGAIN where a blocking write would hang.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
    {
        // In cooked mode the terminal would hold input back until a line end, echo the device's
        // bytes to it and translate carriage returns, which breaks binary messages.
        termios t{};
        ::tcgetattr(fd, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
}

class VirtualPortTest : public zelpvdev::PrivateDevTest
{
};

TEST_F(VirtualPortTest, NodeIsASymlinkToTheSlaveAndTheDeviceAnswersThere)
{
    VirtualPort port(3);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report the terminal behind it.
    ASSERT_EQ(::lstat("/dev/ttyACM3", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[PATH_MAX] = {};
    // readlink adds no terminator. The zeroed array and the byte held back supply it.
    ASSERT_GT(::readlink("/dev/ttyACM3", target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), port.slavePath());
    EXPECT_EQ(port.path(), "/dev/ttyACM3");

    int fd = OpenRawSlave(port.path());
    ASSERT_GE(fd, 0);
    WriteBytes(fd, zelpvdev::identityRequest());
    EXPECT_EQ(ReadUpTo(fd, 64, kSoon), zelpvdev::defaultIdentityBlock());
    ::close(fd);
}

TEST_F(VirtualPortTest, UnplugHangsUpTheOpenSlaveAndReplugMakesANewPty)
{
    VirtualPort port(0);
    int fd = OpenRawSlave("/dev/ttyACM0");
    ASSERT_GE(fd, 0);
    // Saved before the unplug, because slavePath() gives another path after the replug.
    std::string firstSlave = port.slavePath();

    port.unplug();
    EXPECT_FALSE(port.plugged());
    EXPECT_NE(::access("/dev/ttyACM0", F_OK), 0);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    // poll reports POLLHUP without being asked for it, so POLLIN alone in the events is enough.
    EXPECT_TRUE(p.revents & POLLHUP);
    std::uint8_t b;
    EXPECT_LE(::read(fd, &b, 1), 0); // EIO (or end of file) after hang-up

    port.plug();
    EXPECT_TRUE(port.plugged());
    // The kernel does not give a pts number out again while its old slave is open, so fd must stay
    // open up to this check.
    EXPECT_NE(port.slavePath(), firstSlave); // the old slave is still open here
    int fd2 = OpenRawSlave("/dev/ttyACM0");
    ASSERT_GE(fd2, 0);
    WriteBytes(fd2, {0x14});
    EXPECT_EQ(ReadUpTo(fd2, 27, kSoon), zelpvdev::defaultReadingReply());
    ::close(fd2);
    ::close(fd);
}

TEST_F(VirtualPortTest, LineSettingsSeenFromTheMaster)
{
    VirtualPort port(0);
    termios start = port.lineSettings();
    // A fresh CDC-ACM node: cooked, CLOCAL set.
    EXPECT_TRUE(start.c_cflag & CLOCAL);
    EXPECT_TRUE(start.c_iflag & ICRNL);
    EXPECT_TRUE(start.c_lflag & ECHO);
    EXPECT_EQ(cfgetospeed(&start), static_cast<speed_t>(B9600));

    // Opened directly, because OpenRawSlave would change the very settings this test examines.
    int fd = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t{};
    // Starts from the current settings, so that fields not named below are written back unchanged.
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    t.c_iflag |= IGNPAR;
    // CLOCAL, the local flags and the speed all move away from the start values checked above, so
    // stale settings seen from the master would fail the checks.
    t.c_cflag &= ~CLOCAL;
    t.c_lflag = 0;
    ::cfsetospeed(&t, B115200);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    termios seen = port.lineSettings();
    EXPECT_TRUE(seen.c_iflag & IGNPAR);
    EXPECT_FALSE(seen.c_cflag & CLOCAL);
    EXPECT_EQ(seen.c_lflag, 0u);
    EXPECT_EQ(cfgetospeed(&seen), static_cast<speed_t>(B115200));
    ::close(fd);

    // Port 0 still exists, so this one takes number 1. LineStart::Raw gives no echo, no line
    // buffering and 115200 baud before anything has opened the node.
    VirtualPort raw(1, nullptr, true, zelpvdev::LineStart::Raw);
    termios r = raw.lineSettings();
    EXPECT_EQ(r.c_lflag & (ECHO | ICANON), 0u);
    EXPECT_EQ(cfgetospeed(&r), static_cast<speed_t>(B115200));
}

TEST_F(VirtualPortTest, DeviceSurvivesTheSlaveBeingClosedAndReopened)
{
    VirtualPort port(0);
    // Each close leaves the pty without an open slave, which the master side sees as a hang-up.
    // The device has to live through that and serve the next open.
    for (int round = 0; round < 3; ++round)
    {
        int fd = OpenRawSlave("/dev/ttyACM0");
        ASSERT_GE(fd, 0);
        WriteBytes(fd, zelpvdev::identityRequest());
        EXPECT_EQ(ReadUpTo(fd, 64, kSoon).size(), 64u) << "round " << round;
        ::close(fd);
    }
    // The count runs on over the three rounds, since the same device stays behind the port.
    EXPECT_EQ(port.device().requestCount(RequestKind::Identity), 3u);
}

TEST_F(VirtualPortTest, StalledDeviceLeavesNoOutputRoom)
{
    VirtualPort port(0);
    // Set before the first write, so that the device takes none of the bytes counted below.
    port.device().setReading(false);
    int fd = OpenRawSlave("/dev/ttyACM0");
    ASSERT_GE(fd, 0);
    // Fill the port until it has had no output room for a while: the pty
    // moves bytes on in steps, so one EAGAIN is not yet the end.
    std::vector<std::uint8_t> chunk(4096, 0x55);
    std::size_t total = 0;
    bool full = false;
    // The limit of 64 MiB ends the loop if the port never fills up; the check of `full` then
    // fails.
    while (!full && total < (64u << 20))
    {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n > 0)
        {
            // A write may take only part of the chunk, so n is added and not the chunk size. The
            // total has to be exact for the drain check at the end.
            total += static_cast<std::size_t>(n);
            continue;
        }
        ASSERT_EQ(errno, EAGAIN);
        pollfd p{fd, POLLOUT, 0};
        // Full means that poll saw no output room for 200 ms. If room appears earlier, poll
        // returns 1 and the loop writes on.
        full = ::poll(&p, 1, 200) == 0;
    }
    EXPECT_TRUE(full) << total << " bytes taken";
    // What was accepted so far sits in the pty; the device has read nothing.
    EXPECT_EQ(port.device().receivedBytes(), 0u);

    // Reading again drains the port.
    port.device().setReading(true);
    // The device must receive as many bytes as the writes reported taken, so nothing was lost
    // while it stood still.
    EXPECT_TRUE(port.device().waitForReceived(total, 10000ms));
    ::close(fd);
}

TEST_F(VirtualPortTest, TwoPortsShareOneDevice)
{
    auto device = std::make_shared<Device>();
    VirtualPort a(0, device);
    // Port b gets a device of its own, so making it foreign does not silence port a.
    VirtualPort b(1, std::make_shared<Device>());
    b.device().setForeign(true);
    int fa = OpenRawSlave(a.path());
    int fb = OpenRawSlave(b.path());
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    WriteBytes(fb, zelpvdev::identityRequest());
    WriteBytes(fa, zelpvdev::identityRequest());
    EXPECT_EQ(ReadUpTo(fa, 64, kSoon).size(), 64u);
    EXPECT_TRUE(ReadOnce(fb, 300ms).empty());
    // The request did reach b's device, so the silence on fb is the foreign behaviour and not a
    // lost write.
    EXPECT_TRUE(b.device().waitForReceived(5, kSoon));
    ::close(fa);
    ::close(fb);
    // The port hands out the very object it was given, not a copy.
    EXPECT_EQ(a.sharedDevice(), device);
}

} // namespace
