// Settings, raw commands and readings on a connected virtual device: the
// exact bytes on the wire, the result codes and the decoding of readings.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <array>
#include <atomic>
#include <functional>
#include <thread>

namespace
{

using e2e::Clock;
using e2e::ConnectedDevice;
using zelpvdev::Bytes;
using zelpvdev::toHex;

constexpr std::chrono::milliseconds kWait{2000};

// --- setting frames --------------------------------------------------------

struct SettingCase
{
    // It doubles as the GoogleTest suffix of the test name, so it may hold only letters, digits
    // and underscores and must be unique within the suite.
    const char* name;
    std::function<int()> call;
    Bytes frame;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of SettingCase. Without it a failure would dump the raw bytes of the struct, std::function
// included.
void PrintTo(const SettingCase& c, std::ostream* os)
{
    *os << c.name;
}

// ConnectedDevice already derives from the GoogleTest base class, so the parameter is mixed in
// with WithParamInterface; TestWithParam would bring in a second Test base.
class SettingFrame : public ConnectedDevice, public ::testing::WithParamInterface<SettingCase>
{
};

TEST_P(SettingFrame, WritesExactlyTheFrameAndReadsNothing)
{
    const SettingCase& c = GetParam();
    // The device answers the frame here, although a real one never does:
    // bytes the library did not read stay queued and show up in the next
    // exchange.
    device().setInterceptor(
        [](const Bytes& request) -> std::optional<Bytes>
        {
            // Only setting frames are answered here. For other requests nullopt hands the decision
            // back to the device, so the command sent later still reaches the raw handler.
            if (zelpvdev::classify(request) == zelpvdev::RequestKind::Setting)
            {
                return Bytes{0xE1, 0xE2};
            }
            return std::nullopt;
        });
    // The answer to the follow-up command differs from the interceptor's, so the bytes read there
    // tell the two cases apart: E1 E2 means the setting call left its answer queued, D1 D2 that it
    // consumed it.
    device().setRawHandler([](const Bytes&) { return Bytes{0xD1, 0xD2}; });

    EXPECT_EQ(c.call(), 0);
    // The call reads nothing back, so it can return before the device has seen the frame; the log
    // is examined only once all the bytes are in.
    ASSERT_TRUE(device().waitForReceived(c.frame.size(), kWait));
    const auto received = device().received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(toHex(received[0].data), toHex(c.frame));

    // E1 E2 must have left the device before the command goes out, so that they stand ahead of D1
    // D2 in the queue.
    ASSERT_TRUE(device().waitForSent(2, kWait));
    unsigned char command[1] = {0x61};
    unsigned char reply[2] = {};
    EXPECT_EQ(ZELPSendCommand(command, 1, reply, 2), 0);
    EXPECT_EQ(toHex(Bytes(reply, reply + 2)), "E1 E2") << "the setting call read a reply";
}

// Each argument is cut to its low byte: 300 is 0x12C and goes out as 2C, -1 as FF, 256 as 00. The
// frame is a zero, five argument bytes, then 01 00; the four-argument call sends 00 in the fifth
// argument's place.
INSTANTIATE_TEST_SUITE_P(
    Frames, SettingFrame,
    ::testing::Values(SettingCase{"Setting_1_2_3_4",
                                  [] { return ZELPUpdateSetting(1, 2, 3, 4); },
                                  {0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00}},
                      SettingCase{"SettingEx_1_2_3_4_5",
                                  [] { return ZELPUpdateSettingEx(1, 2, 3, 4, 5); },
                                  {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x00}},
                      SettingCase{"Setting_300_minus1_0_0",
                                  [] { return ZELPUpdateSetting(300, -1, 0, 0); },
                                  {0x00, 0x2C, 0xFF, 0x00, 0x00, 0x00, 0x01, 0x00}},
                      SettingCase{"SettingEx_low_bytes_only",
                                  [] { return ZELPUpdateSettingEx(0x1FF, 256, -1, 128, -256); },
                                  {0x00, 0xFF, 0x00, 0xFF, 0x80, 0x00, 0x01, 0x00}}),
    [](const ::testing::TestParamInfo<SettingCase>& info) { return info.param.name; });

// --- raw commands ------------------------------------------------------------

using Commands = ConnectedDevice;

TEST_F(Commands, SendCommandWritesTheCommandAndReadsTheWholeReply)
{
    device().setRawHandler(
        [](const Bytes& request) {
            // A request that differs in any byte gets an empty answer, so an altered command also
            // shows as a failed call and not just as a wrong log entry.
            return request == Bytes{0x51, 0x52, 0x53} ? Bytes{0xA0, 0xA1, 0xA2, 0xA3} : Bytes{};
        });
    unsigned char command[3] = {0x51, 0x52, 0x53};
    unsigned char reply[4] = {};
    EXPECT_EQ(ZELPSendCommand(command, 3, reply, 4), 0);
    EXPECT_EQ(toHex(Bytes(reply, reply + 4)), "A0 A1 A2 A3");
    const auto requests = device().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(toHex(requests[0]), "51 52 53") << "the library adds nothing to a command";
}

TEST_F(Commands, NoReplyWantedWritesAndReadsNothing)
{
    device().setRawHandler(
        [](const Bytes& request) {
            // The first answer byte carries the request: 0x61 gives E1, 0x62 gives E2 and 0x63
            // gives E3. That is how the last read shows which answer it took.
            return Bytes{static_cast<std::uint8_t>(request[0] | 0x80), 0x01};
        });
    unsigned char reply[2] = {0x55, 0x55};
    unsigned char first[1] = {0x61};
    EXPECT_EQ(ZELPSendCommand(first, 1, reply, 0), 0);
    ASSERT_TRUE(device().waitForSent(2, kWait));
    unsigned char second[1] = {0x62};
    // A null buffer means no reply is wanted even though the length is 2, just like a length of 0
    // with a valid buffer.
    EXPECT_EQ(ZELPSendCommand(second, 1, nullptr, 2), 0);
    // The count runs on from the first command: two answers of two bytes make 4.
    ASSERT_TRUE(device().waitForSent(4, kWait));
    EXPECT_EQ(toHex(Bytes(reply, reply + 2)), "55 55");

    // Both answers are still queued: the next exchange reads the first.
    unsigned char third[1] = {0x63};
    EXPECT_EQ(ZELPSendCommand(third, 1, reply, 2), 0);
    EXPECT_EQ(toHex(Bytes(reply, reply + 2)), "E1 01");
    // The third call is satisfied by bytes already queued, so it can return before its own command
    // has arrived. Without this wait the request count could still be 2.
    EXPECT_TRUE(device().waitForReceived(3, kWait));
    EXPECT_EQ(device().requests().size(), 3u);
}

TEST_F(Commands, SendCommandExReportsTheLengthReceived)
{
    device().setRawHandler([](const Bytes&) { return Bytes{1, 2, 3, 4, 5, 6}; });
    unsigned char command[2] = {0x70, 0x71};
    unsigned char reply[10] = {};
    int length = 10;
    // On entry the length is the number of bytes wanted, on return the number received. Six of ten
    // bytes give code 2, yet those six are still delivered to the buffer.
    EXPECT_EQ(ZELPSendCommandEx(command, 2, reply, &length), 2);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(toHex(Bytes(reply, reply + 6)), "01 02 03 04 05 06");

    // The length was overwritten by the previous call, so it is set again before each use; asking
    // for exactly the six bytes that come gives 0.
    length = 6;
    EXPECT_EQ(ZELPSendCommandEx(command, 2, reply, &length), 0);
    EXPECT_EQ(length, 6);
}

TEST_F(Commands, MissingReplyFailsAfterTheReplyTimeout)
{
    unsigned char command[1] = {0x72};
    unsigned char reply[4] = {};
    int length = 4;
    // The clock starts before both calls, and only their sum is checked: at least 360 ms, which
    // leaves 40 ms of slack for two timeouts of 200 ms.
    const auto start = Clock::now();
    EXPECT_EQ(ZELPSendCommand(command, 1, reply, 4), 1);
    EXPECT_EQ(ZELPSendCommandEx(command, 1, reply, &length), 1);
    EXPECT_EQ(length, 4) << "a failed read leaves the length as it was";
    // Two reads of about 200 ms each, measured on the monotonic clock.
    EXPECT_GE(e2e::MillisecondsSince(start), 2 * 200 - 40);
}

TEST_F(Commands, NegativeLengthsFailWithoutTouchingThePort)
{
    unsigned char command[1] = {0x73};
    unsigned char reply[4] = {};
    int length = -1;
    // A negative length gives the same code 1 as a missing reply, so the code alone can't show
    // that nothing was written; the wait at the end does that.
    EXPECT_EQ(ZELPSendCommand(command, -1, reply, 4), 1);
    EXPECT_EQ(ZELPSendCommand(command, 1, reply, -4), 1);
    EXPECT_EQ(ZELPSendCommandEx(command, 1, reply, &length), 1);
    // Here running into the time limit is the expected outcome, so a passing run spends the full
    // 300 ms on it.
    EXPECT_FALSE(device().waitForReceived(1, std::chrono::milliseconds(300)));
}

TEST_F(Commands, ConcurrentCommandsAreServedOneAfterTheOther)
{
    // Every answer is held back, so an exchange lasts about 150 ms; a second
    // exchange that did not wait for the first would reach the device while
    // the first is still waiting for its reply.
    device().setReplyShape({std::chrono::milliseconds(150), 0, std::chrono::milliseconds(0)});
    // The replies differ per request, 0x30 gives 0x31 and 0x40 gives 0x41, so swapped replies are
    // noticed.
    device().setRawHandler([](const Bytes& request)
                           { return Bytes{static_cast<std::uint8_t>(request[0] + 1)}; });

    std::atomic<int> ready{0};
    struct Call
    {
        // Each thread writes only its own Call, and the main thread reads them after both joins,
        // so these fields need no lock.
        unsigned char command;
        unsigned char reply = 0;
        int result = -1;
    };
    std::array<Call, 2> calls{Call{0x30}, Call{0x40}};
    auto run = [&](Call& call)
    {
        ++ready;
        // Both threads spin until the other has started too, so that the two library calls overlap
        // as closely as possible. If one ran well ahead, the test could pass without any
        // contention.
        while (ready.load() < 2)
        {
        }
        call.result = ZELPSendCommand(&call.command, 1, &call.reply, 1);
    };
    // std::thread copies its arguments; std::ref makes the lambda write its result into the array
    // element.
    std::thread a(run, std::ref(calls[0]));
    std::thread b(run, std::ref(calls[1]));
    a.join();
    b.join();

    for (const Call& call : calls)
    {
        EXPECT_EQ(call.result, 0);
        EXPECT_EQ(call.reply, call.command + 1) << "each call gets the reply to its own request";
    }
    // The first call can only return after the device has answered it, and
    // the device answers 150 ms after the request; so with the calls served
    // one after the other the second request arrives after the first answer.
    const auto log = device().log();
    // These are ASSERTs because the entries are indexed below. Which thread went first is left
    // open; only the order of arrival counts.
    ASSERT_EQ(log.received.size(), 2u) << "two requests, received separately";
    ASSERT_GE(log.sent.size(), 1u);
    EXPECT_GE(log.received[1].time, log.sent[0].time)
        << "the second request reached the device "
        << std::chrono::duration<double, std::milli>(log.sent[0].time - log.received[1].time)
               .count()
        << " ms before the first answer was sent";
}

// --- readings ------------------------------------------------------------------

// A reading reply of `size` bytes: 14 f1..f5, filler, raw value at 25..26.
Bytes Reading(std::size_t size, std::array<std::uint8_t, 5> fields, std::uint8_t high,
              std::uint8_t low, std::uint8_t echo = 0x14)
{
    // The filler is nonzero, so a decoder that reads a wrong offset gets 0x77 and not a plausible
    // zero.
    Bytes reply(size, 0x77);
    reply[0] = echo;
    for (std::size_t k = 0; k < 5; ++k)
    {
        reply[k + 1] = fields[k];
    }
    // A 26-byte reply ends at index 25 and has no room for the low byte, so neither value byte is
    // stored; such a reply is expected to be refused anyway.
    if (size > 26)
    {
        reply[25] = high;
        reply[26] = low;
    }
    return reply;
}

// Bit k selects the output pointer for field k + 1, and the test body relies on this by testing 1u
// << k. Keep the bits in the order of the fields.
enum Outputs : unsigned
{
    kField1 = 1u << 0,
    kField2 = 1u << 1,
    kField3 = 1u << 2,
    kField4 = 1u << 3,
    kField5 = 1u << 4,
    kValue = 1u << 5,
    kAll = 0x3Fu,
};

struct ReadingCase
{
    const char* name;
    Bytes reply; // empty: the device does not answer
    // A mask of Outputs; a pointer whose bit is clear is passed as null.
    unsigned outputs;
    int result;
    // Entries whose output bit is clear are not compared, so their content does not matter.
    std::array<int, 5> fields; // expected when the result is 0
    double value;
};

void PrintTo(const ReadingCase& c, std::ostream* os)
{
    *os << c.name;
}

class ReadValue : public ConnectedDevice, public ::testing::WithParamInterface<ReadingCase>
{
};

TEST_P(ReadValue, DecodesTheReply)
{
    const ReadingCase& c = GetParam();
    if (c.reply.empty())
    {
        device().setInterceptor(
            [](const Bytes& request) -> std::optional<Bytes>
            {
                if (zelpvdev::classify(request) == zelpvdev::RequestKind::Reading)
                {
                    // An empty Bytes is not the same as nullopt: it means the request is handled
                    // and nothing is sent, whereas nullopt would let the device give its normal
                    // reading.
                    return Bytes{};
                }
                return std::nullopt;
            });
    }
    else
    {
        device().setReadingReply(c.reply);
    }

    // Field bytes decode to 0..255 and values are not negative, so neither marker can be mistaken
    // for a decoded result.
    constexpr int kUntouched = -12345;
    constexpr double kUntouchedValue = -1.5;
    std::array<int, 5> fields;
    fields.fill(kUntouched);
    double value = kUntouchedValue;
    auto field = [&](int k) { return (c.outputs & (1u << k)) != 0 ? &fields[k] : nullptr; };

    EXPECT_EQ(ZELPReadValue(field(0), field(1), field(2), field(3), field(4),
                            (c.outputs & kValue) != 0 ? &value : nullptr),
              c.result);

    // The request is sent even when all outputs are null: one single byte, 14, whatever the
    // outcome.
    const auto requests = device().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(toHex(requests[0]), "14");

    for (int k = 0; k < 5; ++k)
    {
        // A failed reading must leave every output alone, including fields that a short or foreign
        // reply did contain.
        const bool written = c.result == 0 && (c.outputs & (1u << k)) != 0;
        EXPECT_EQ(fields[k], written ? c.fields[k] : kUntouched) << "field " << k + 1;
    }
    if (c.result == 0 && (c.outputs & kValue) != 0)
    {
        EXPECT_DOUBLE_EQ(value, c.value);
    }
    else
    {
        EXPECT_EQ(value, kUntouchedValue);
    }
}

// The raw value is high * 256 + low, so 0x30 0x39 is 12345. A first field of 3 or 4 divides it by
// 100, giving 123.45; the other values tried divide by 1000, giving 12.345. The divisor comes from
// the reply itself, so it holds even when the caller passes null for that field. At least 27 bytes
// are needed. A missing reply gives code 2 here, not the 1 of the raw commands.
INSTANTIATE_TEST_SUITE_P(
    Readings, ReadValue,
    ::testing::Values(
        ReadingCase{"Field1_3_By100",
                    Reading(27, {3, 7, 0, 1, 2}, 0x30, 0x39),
                    kAll,
                    0,
                    {3, 7, 0, 1, 2},
                    123.45},
        ReadingCase{"Field1_4_By100",
                    Reading(27, {4, 7, 0, 1, 2}, 0x30, 0x39),
                    kAll,
                    0,
                    {4, 7, 0, 1, 2},
                    123.45},
        ReadingCase{"Field1_0_By1000",
                    Reading(27, {0, 7, 0, 1, 2}, 0x30, 0x39),
                    kAll,
                    0,
                    {0, 7, 0, 1, 2},
                    12.345},
        ReadingCase{"Field1_1_By1000",
                    Reading(27, {1, 7, 0, 1, 2}, 0x30, 0x39),
                    kAll,
                    0,
                    {1, 7, 0, 1, 2},
                    12.345},
        ReadingCase{"Field1_5_By1000",
                    Reading(27, {5, 7, 0, 1, 2}, 0x30, 0x39),
                    kAll,
                    0,
                    {5, 7, 0, 1, 2},
                    12.345},
        ReadingCase{"MaxRaw_Field1_2",
                    Reading(27, {2, 0, 0, 0, 0}, 0xFF, 0xFF),
                    kAll,
                    0,
                    {2, 0, 0, 0, 0},
                    65.535},
        ReadingCase{
            "ZeroRaw", Reading(27, {3, 1, 1, 1, 1}, 0x00, 0x00), kAll, 0, {3, 1, 1, 1, 1}, 0.0},
        ReadingCase{"FieldBytesAreUnsigned",
                    Reading(27, {0x80, 0xFF, 0xC8, 0x00, 0x7F}, 0, 1),
                    kAll,
                    0,
                    {128, 255, 200, 0, 127},
                    0.001},
        ReadingCase{"Reply64Bytes",
                    Reading(64, {3, 7, 0, 1, 2}, 0x30, 0x39),
                    kAll,
                    0,
                    {3, 7, 0, 1, 2},
                    123.45},
        ReadingCase{"Field1NullValueGiven",
                    Reading(27, {4, 7, 0, 1, 2}, 0x30, 0x39),
                    kAll & ~kField1,
                    0,
                    {0, 7, 0, 1, 2},
                    123.45},
        ReadingCase{
            "OnlyValueGiven", Reading(27, {1, 7, 0, 1, 2}, 0x30, 0x39), kValue, 0, {}, 12.345},
        ReadingCase{"AllOutputsNull", Reading(27, {3, 7, 0, 1, 2}, 0x30, 0x39), 0, 0, {}, 0},
        ReadingCase{"Reply26Bytes", Reading(26, {3, 7, 0, 1, 2}, 0x30, 0x39), kAll, 2, {}, 0},
        ReadingCase{
            "ForeignFirstByte0x15", Reading(27, {3, 7, 0, 1, 2}, 0x30, 0x39, 0x15), kAll, 2, {}, 0},
        ReadingCase{"NoReply", {}, kAll, 2, {}, 0}),
    [](const ::testing::TestParamInfo<ReadingCase>& info) { return info.param.name; });

} // namespace

// --- raw commands through the C names --------------------------------------

namespace
{

struct RawCase
{
    const char* name;
    std::size_t answer; // bytes the device answers
    int wanted;         // reply length asked for
    int code;           // result code of all four functions
    // Holds the received count after a short reply, but keeps the wanted length when nothing came.
    int length;         // wanted length afterwards (the Ex functions)
};

void PrintTo(const RawCase& c, std::ostream* os)
{
    *os << c.name;
}

class RawCommandC : public ConnectedDevice, public ::testing::WithParamInterface<RawCase>
{
  protected:
    // One exchange through `send`; returns the code and what the device saw.
    template <typename Send>
    int Exchange(Send send, Bytes* seen, Bytes* reply, int* length)
    {
        // The four exchanges of a test share one connection, so the log is emptied to make the
        // bytes seen belong to this one alone.
        device().clearLog();
        const RawCase& c = GetParam();
        // The handler stays installed after this function returns. Capturing by reference is fine
        // because GoogleTest keeps the parameter alive for the whole test.
        device().setRawHandler(
            [&c](const Bytes&)
            {
                Bytes answer;
                for (std::size_t i = 0; i < c.answer; ++i)
                {
                    answer.push_back(static_cast<std::uint8_t>(0xB0 + i));
                }
                return answer;
            });
        // The zero in the middle shows that the command is sent by its length and not cut off like
        // a string.
        const unsigned char command[4] = {0x71, 0x72, 0x00, 0x73};
        std::array<unsigned char, 16> buffer{};
        *length = c.wanted;
        const int code = send(command, buffer.data(), length);
        // With no reply wanted the call may return before the command arrives. This has to be an
        // EXPECT, since ASSERT macros do not compile in a function that returns a value.
        EXPECT_TRUE(device().waitForReceived(4, kWait));
        *seen = device().log().receivedConcat();
        reply->assign(buffer.begin(), buffer.begin() + std::max(0, std::min(*length, 16)));
        // Let a reply nobody read leave the port before the next exchange.
        if (c.answer > static_cast<std::size_t>(c.wanted))
        {
            // Only NoReplyWanted gets here: 3 bytes answered, 0 wanted. A command length of 0 with
            // a reply length of 3 collects them; left in the queue, they would be taken for the
            // next exchange's reply.
            unsigned char rest[16];
            ZELPSendRawCommand(command, 0, rest, static_cast<int>(c.answer) - c.wanted);
        }
        return code;
    }
};

TEST_P(RawCommandC, SameBytesAndResultsAsTheOriginals)
{
    const RawCase& c = GetParam();
    Bytes seen[4];
    Bytes reply[4];
    int length[4];
    // A braced initializer is evaluated from left to right, so the exchanges run one after the
    // other in this order.
    const int codes[4] = {
        Exchange([](const unsigned char* cmd, unsigned char* buf, int* len)
                 { return ZELPSendRawCommand(cmd, 4, buf, *len); },
                 &seen[0], &reply[0], &length[0]),
        Exchange([](const unsigned char* cmd, unsigned char* buf, int* len)
                 { return ZELPSendCommand(const_cast<unsigned char*>(cmd), 4, buf, *len); },
                 &seen[1], &reply[1], &length[1]),
        Exchange([](const unsigned char* cmd, unsigned char* buf, int* len)
                 { return ZELPSendRawCommandEx(cmd, 4, buf, len); },
                 &seen[2], &reply[2], &length[2]),
        Exchange([](const unsigned char* cmd, unsigned char* buf, int* len)
                 { return ZELPSendCommandEx(const_cast<unsigned char*>(cmd), 4, buf, len); },
                 &seen[3], &reply[3], &length[3]),
    };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(toHex(seen[i]), "71 72 00 73") << "call " << i;
        EXPECT_EQ(codes[i], c.code) << "call " << i;
    }
    // The plain functions take the length by value, so there is no returned length to check for
    // calls 0 and 1. Replies are compared within each pair, not with fixed bytes.
    EXPECT_EQ(toHex(reply[0]), toHex(reply[1]));
    EXPECT_EQ(length[2], c.length);
    EXPECT_EQ(length[3], c.length);
    EXPECT_EQ(toHex(reply[2]), toHex(reply[3]));
}

// Code 0 means all wanted bytes came, 2 that some did and 1 that none did. Wanting 4 and getting 2
// gives code 2 and length 2; getting 0 gives code 1 and leaves the length at 4.
INSTANTIATE_TEST_SUITE_P(Replies, RawCommandC,
                         ::testing::Values(RawCase{"WholeReply", 4, 4, 0, 4},
                                           RawCase{"ShortReply", 2, 4, 2, 2},
                                           RawCase{"NoReplyWanted", 3, 0, 0, 0},
                                           RawCase{"NoReplyCame", 0, 4, 1, 4}),
                         [](const ::testing::TestParamInfo<RawCase>& info)
                         { return info.param.name; });

} // namespace
