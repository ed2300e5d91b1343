// Hostile devices: a seeded random device (answers of random length and
// content, signatures off by one bit, replies split at random offsets,
// replies delayed around each time-out, bursts of unsolicited bytes, a node
// that vanishes in the middle of an exchange) under application threads.
// Every result must stay within its documented values and every output must
// be data the device sent, or untouched.  Plus table tests that split the
// identity answer and the reading reply at every offset.
//
// ZELP_HOSTILE_SEED=<n> repeats one seed, ZELP_HOSTILE_SECONDS=<s> sets the
// length of each seeded run (default 8 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "Protocol.h"
#include "zelp.h"
#include "zelpvdev/testing.h"

namespace
{

using zelpvdev::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Everything the device wrote, in order, across plugs.
class SentStream
{
  public:
    void Add(const Bytes& data)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bytes.insert(m_bytes.end(), data.begin(), data.end());
    }

    // True when `needle` occurs in what the device sent.  The device reports
    // a write just after making it, so a miss is looked at again a moment
    // later.
    bool Contains(const Bytes& needle) const
    {
        if (ContainsNow(needle))
            return true;
        std::this_thread::sleep_for(milliseconds(100));
        return ContainsNow(needle);
    }

    bool ContainsReading(const int fields[5], double value) const
    {
        if (ContainsReadingNow(fields, value))
            return true;
        std::this_thread::sleep_for(milliseconds(100));
        return ContainsReadingNow(fields, value);
    }

  private:
    bool ContainsNow(const Bytes& needle) const
    {
        if (needle.empty())
            return true;
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::search(m_bytes.begin(), m_bytes.end(), needle.begin(), needle.end()) !=
               m_bytes.end();
    }

    // True when some 0x14 in the stream is followed by `fields` and, at
    // offsets 25 and 26, by bytes that give `value`.
    bool ContainsReadingNow(const int fields[5], double value) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t p = 0; p + 27 <= m_bytes.size(); ++p)
        {
            if (m_bytes[p] != 0x14)
                continue;
            bool ok = true;
            for (size_t k = 0; k < 5 && ok; ++k)
                ok = m_bytes[p + 1 + k] == fields[k];
            const double divisor = (m_bytes[p + 1] == 3 || m_bytes[p + 1] == 4) ? 100.0 : 1000.0;
            // volatile: on i386 the x87 unit would keep the quotient at
            // extended precision, unequal to the double the library stored.
            const volatile double expected = (m_bytes[p + 25] * 256 + m_bytes[p + 26]) / divisor;
            if (ok && expected == value)
                return true;
        }
        return false;
    }

    mutable std::mutex m_mutex;
    Bytes m_bytes;
};

// The random device.  Every decision comes from one seeded generator on the
// device thread, so a seed repeats the same answers to the same requests.
class HostileDevice
{
  public:
    HostileDevice(unsigned seed, SentStream& stream)
        : m_rng(seed), m_device(std::make_shared<zelpvdev::Device>())
    {
        m_device->setObserver(
            [&stream](const zelpvdev::Record& record, bool sent)
            {
                if (sent)
                    stream.Add(record.data);
            });
        m_device->setInterceptor([this](const Bytes& request) { return Answer(request); });
    }

    std::shared_ptr<zelpvdev::Device> device() { return m_device; }

    // The chaos thread waits here for a request to vanish in the middle of.
    bool WaitVanishPoint(milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_vanishArmed = true;
        const bool hit = m_changed.wait_for(lock, timeout, [this] { return m_vanishNow; });
        m_vanishArmed = false;
        m_vanishNow = false;
        return hit;
    }

  private:
    uint32_t Next(uint32_t bound) { return m_rng() % bound; }

    Bytes RandomBytes(size_t size)
    {
        Bytes bytes(size);
        for (uint8_t& b : bytes)
            b = static_cast<uint8_t>(m_rng());
        return bytes;
    }

    std::optional<Bytes> Answer(const Bytes& request)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const zelpvdev::RequestKind kind = zelpvdev::classify(request);
        Bytes good;
        uint32_t timeoutMs = 200;
        switch (kind)
        {
        case zelpvdev::RequestKind::Identity:
            good = zelpvdev::defaultIdentityBlock();
            // Random content around the signature, so that each accepted
            // block is told apart from the others.
            for (size_t i = 8; i < good.size(); ++i)
                good[i] = static_cast<uint8_t>(m_rng());
            timeoutMs = 300;
            break;
        case zelpvdev::RequestKind::Reading:
            good = zelpvdev::defaultReadingReply();
            for (size_t i = 1; i < good.size(); ++i)
                good[i] = static_cast<uint8_t>(m_rng());
            break;
        case zelpvdev::RequestKind::Raw:
            good = RandomBytes(1 + Next(16));
            break;
        default:
            // Settings and the device-control byte: now and then an answer
            // nobody asked for.
            if (Next(4) == 0)
                return RandomBytes(1 + Next(80));
            return Bytes{};
        }

        Bytes answer = good;
        switch (Next(8))
        {
        case 0: // random length and content
            answer = RandomBytes(Next(100));
            if (!answer.empty() && Next(2) == 0)
                answer[0] = good[0];
            break;
        case 1: // one bit off, in the signature for the identity
        {
            const size_t at = kind == zelpvdev::RequestKind::Identity
                                  ? 5 + Next(3)
                                  : Next(static_cast<uint32_t>(answer.size()));
            answer[at] ^= static_cast<uint8_t>(1u << Next(8));
            break;
        }
        case 2: // one byte short or long
            if (Next(2) == 0 && answer.size() > 1)
                answer.pop_back();
            else
                answer.push_back(static_cast<uint8_t>(m_rng()));
            break;
        default:
            break;
        }

        zelpvdev::ReplyShape shape;
        switch (Next(6))
        {
        case 0: // split at a random offset
            shape.splitAt =
                answer.size() > 1 ? 1 + Next(static_cast<uint32_t>(answer.size() - 1)) : 0;
            shape.splitGap = milliseconds(Next(250));
            break;
        case 1: // delayed to around the read time-out
            shape.delay = milliseconds(timeoutMs - 60 + Next(120));
            break;
        default:
            break;
        }
        m_device->setReplyShape(shape);

        // Unsolicited bytes right behind the answer.
        if (Next(10) == 0)
            answer.insert(answer.end(), 1 + Next(40), static_cast<uint8_t>(m_rng()));

        if (m_vanishArmed && Next(2) == 0)
        {
            // Vanish while this answer is still due: hold it back a little.
            zelpvdev::ReplyShape held;
            held.delay = milliseconds(50 + Next(100));
            m_device->setReplyShape(held);
            m_vanishNow = true;
            m_changed.notify_all();
        }
        return answer;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::mt19937 m_rng;
    std::shared_ptr<zelpvdev::Device> m_device;
    bool m_vanishArmed = false;
    bool m_vanishNow = false;
};

std::atomic<int> g_badReports{0};
std::atomic<bool> g_lastReport{false};
void OnConnection(bool connected)
{
    if (connected == g_lastReport.exchange(connected))
        g_badReports++;
}

unsigned EnvOr(const char* name, unsigned fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr ? static_cast<unsigned>(std::strtoul(value, nullptr, 0)) : fallback;
}

std::mutex g_serialMutex;

// A record's bytes without the zero fill behind a short answer.
Bytes TrimZeros(Bytes bytes)
{
    while (!bytes.empty() && bytes.back() == 0)
        bytes.pop_back();
    return bytes;
}

struct Failures
{
    std::mutex mutex;
    std::vector<std::string> messages;
    void Add(const std::string& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (messages.size() < 20)
            messages.push_back(message);
    }
};

// One application thread: every device function, with each output checked.
void CallEverything(unsigned seed, const SentStream& stream, Failures& failures,
                    const std::atomic<bool>& stop, std::atomic<long>& withData)
{
    std::mt19937 rng(seed);
    while (!stop)
    {
        const auto start = Clock::now();
        const unsigned op = rng() % 7;
        switch (op)
        {
        case 0:
        {
            // The block holds the last answer to an identity request (whole,
            // or cut short by a short read with the rest zero) or zeros.
            // Either way each record is a run of bytes the device sent.
            MODEL_INFORMATION m;
            HW_INFORMATION h;
            memset(&m, 0x5A, sizeof(m));
            memset(&h, 0x5A, sizeof(h));
            const int r = ZELPGetDeviceInformation(&m);
            const int rh = ZELPGetHWInformation(&h);
            if (r != 1 || rh != 1)
                failures.Add("identity query result " + std::to_string(r) + "/" +
                             std::to_string(rh));
            if (m.nModel5 < 0 || m.nModel5 > 65535 || m.nModel6 < 0 || m.nModel6 > 255 ||
                h.nHW1 < 0 || h.nHW1 > 255 || h.nHW2 < 0 || h.nHW2 > 255 || h.nHW3 < 0 ||
                h.nHW3 > 255)
                failures.Add("identity field out of range");
            const Bytes model =
                TrimZeros({static_cast<uint8_t>(m.chModel1), static_cast<uint8_t>(m.chModel2),
                           static_cast<uint8_t>(m.chModel3), static_cast<uint8_t>(m.chModel4),
                           static_cast<uint8_t>(m.nModel6), static_cast<uint8_t>(m.nModel5 >> 8),
                           static_cast<uint8_t>(m.nModel5)});
            const Bytes hw = TrimZeros({static_cast<uint8_t>(h.nHW3), static_cast<uint8_t>(h.nHW1),
                                        static_cast<uint8_t>(h.nHW2)});
            if (!stream.Contains(model))
                failures.Add("model information the device did not send (half-filled block?): " +
                             zelpvdev::toHex(model));
            if (!stream.Contains(hw))
                failures.Add("hardware information the device did not send");
            if (model.size() >= 2 && model[0] == 'A' && model[1] == 'V')
                withData++;
            break;
        }
        case 1:
        {
            // The text is one buffer shared by every caller: callers copy it
            // in turn.
            std::lock_guard<std::mutex> lock(g_serialMutex);
            const std::string serial = ZELPGetSerialNumber();
            if (serial.empty() || serial[0] != 'T' || serial.size() > 20)
                failures.Add("serial text \"" + serial + "\"");
            break;
        }
        case 2:
        {
            const int r = (rng() % 2 == 0) ? ZELPUpdateSetting(1, 2, 3, 4)
                                           : ZELPUpdateSettingEx(1, 2, 3, 4, 5);
            if (r < 0 || r > 2)
                failures.Add("setting result " + std::to_string(r));
            break;
        }
        case 3:
        case 4:
        {
            unsigned char cmd[3] = {0x7E, static_cast<unsigned char>(rng()), 0x01};
            const int want = 1 + static_cast<int>(rng() % 16);
            unsigned char reply[32];
            memset(reply, 0xCC, sizeof(reply));
            int length = want;
            const bool ex = rng() % 2 == 0;
            const int r = ex ? ZELPSendCommandEx(cmd, 3, reply, &length)
                             : ZELPSendCommand(cmd, 3, reply, want);
            if (r < 0 || r > 2)
                failures.Add("raw command result " + std::to_string(r));
            if (ex)
            {
                if (r == 1 && length != want)
                    failures.Add("raw command: length changed on a failed transfer");
                if (r == 0 && length != want)
                    failures.Add("raw command: length changed on success");
                if (length < 0 || length > want)
                    failures.Add("raw command: received length " + std::to_string(length));
                const int got = r == 1 ? 0 : length;
                if (got > 0 && !stream.Contains(Bytes(reply, reply + got)))
                    failures.Add("raw command: reply bytes the device did not send: " +
                                 zelpvdev::toHex(Bytes(reply, reply + got)));
                for (size_t k = static_cast<size_t>(got); k < sizeof(reply); ++k)
                    if (reply[k] != 0xCC && r != 2)
                        failures.Add("raw command: bytes written past the reply");
                if (r == 0)
                    withData++;
            }
            else if (r == 0)
            {
                if (!stream.Contains(Bytes(reply, reply + want)))
                    failures.Add("raw command: success with bytes the device did not send: " +
                                 zelpvdev::toHex(Bytes(reply, reply + want)));
                withData++;
            }
            break;
        }
        default:
        {
            int f[5] = {-7, -7, -7, -7, -7};
            double v = -7;
            const int r = ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &v);
            if (r == 0)
            {
                if (!stream.ContainsReading(f, v))
                    failures.Add("a reading the device did not send");
                withData++;
            }
            else if (r != 2)
                failures.Add("ZELPReadValue result " + std::to_string(r));
            else if (f[0] != -7 || f[1] != -7 || f[2] != -7 || f[3] != -7 || f[4] != -7 || v != -7)
                failures.Add("ZELPReadValue wrote outputs on failure");
            break;
        }
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        // Lock waits behind the other threads (each at most 400 ms) and a
        // probe (at most 500 ms), with a wide margin.
        if (ms > 8000)
            failures.Add("a call took " + std::to_string(ms) + " ms");
    }
}

class Hostile : public zelpvdev::PrivateDevTest, public ::testing::WithParamInterface<unsigned>
{
};

TEST_P(Hostile, ResultsStayDocumentedAndOutputsAreDeviceDataOrUntouched)
{
    const unsigned seed = EnvOr("ZELP_HOSTILE_SEED", GetParam());
    const unsigned seconds = EnvOr("ZELP_HOSTILE_SECONDS", 8);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZELP_HOSTILE_SEED repeats it)");

    SentStream stream;
    HostileDevice hostile(seed, stream);
    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> ports;
    // Raw line from the start: bytes that arrive before the library has set
    // the line up would otherwise be edited by the terminal's line
    // discipline (erase and kill characters, CR to LF) on their way.
    for (int node = 0; node < 3; ++node)
        ports.push_back(std::make_unique<zelpvdev::VirtualPort>(node, hostile.device(), node == 0,
                                                                zelpvdev::LineStart::Raw));

    g_badReports = 0;
    g_lastReport = false;
    ASSERT_TRUE(ZELPInit(OnConnection));

    Failures failures;
    std::atomic<bool> stop{false};
    std::atomic<long> withData{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 3; ++t)
        threads.emplace_back(CallEverything, seed * 13 + t, std::cref(stream), std::ref(failures),
                             std::cref(stop), std::ref(withData));

    // Chaos: bursts, and the node vanishing in the middle of an exchange,
    // then coming back (sometimes on another node).
    std::mt19937 chaos(seed ^ 0x5eed);
    int node = 0;
    long vanished = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end)
    {
        std::this_thread::sleep_for(milliseconds(200 + chaos() % 800));
        if (chaos() % 3 == 0)
        {
            Bytes burst(1 + chaos() % 120);
            for (uint8_t& b : burst)
                b = static_cast<uint8_t>(chaos());
            hostile.device()->inject(burst);
        }
        else if (hostile.WaitVanishPoint(milliseconds(1500)))
        {
            ports[static_cast<size_t>(node)]->unplug();
            vanished++;
            std::this_thread::sleep_for(milliseconds(chaos() % 1200));
            node = chaos() % 3 == 0 ? static_cast<int>(chaos() % 3) : node;
            ports[static_cast<size_t>(node)]->plug();
        }
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    ZELPFree();
    ports.clear();

    for (const std::string& message : failures.messages)
        ADD_FAILURE() << message;
    EXPECT_EQ(g_badReports.load(), 0) << "two reports of the same kind in a row";
    // The run must have reached the device, or it proves nothing.
    EXPECT_GT(withData.load(), 0) << "no call got device data";
    RecordProperty("vanished", static_cast<int>(vanished));
}

INSTANTIATE_TEST_SUITE_P(Seeds, Hostile, ::testing::Values(1u, 2u, 3u));

// Fixed probes on /dev/ttyACM0 through the library's own probe function.
class SplitAnswers : public zelpvdev::PrivateDevTest
{
};

// An identity answer split at any offset fails the probe, and its first
// part never shows as the identity.
TEST_F(SplitAnswers, IdentityAnswerSplitAtEveryOffsetIsRejectedAndNeverTakenForTheIdentity)
{
    // A new pty for every offset: bytes of the late second part stay queued
    // in a pty across closes, and would start the next answer.
    zelpvdev::VirtualPort port(0, nullptr, false);
    const Bytes block = zelpvdev::defaultIdentityBlock();
    for (size_t at = 1; at < block.size(); ++at)
    {
        SCOPED_TRACE("split at " + std::to_string(at));
        zelpvdev::ReplyShape shape;
        shape.splitAt = at;
        shape.splitGap = milliseconds(400); // after the 300 ms read
        port.device().setReplyShape(shape);
        port.plug();
        EXPECT_EQ(DoFindDevice(0), 0);
        if (g_hDevice != -1)
            DeviceClose();
        // The first part was read, and is not the identity.
        EXPECT_EQ(Bytes(g_DeviceHWInfo, g_DeviceHWInfo + DEVICE_HWINFO_SIZE),
                  Bytes(DEVICE_HWINFO_SIZE, 0));
        port.unplug();
    }
}

// A reading reply split at offset k: the first read takes k bytes, so k of
// 27 or more is a reading (its first 27 bytes are there) and any shorter
// part is none, with every output untouched.
TEST_F(SplitAnswers, ReadingReplySplitAtEveryOffset)
{
    zelpvdev::VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    Bytes reply = zelpvdev::defaultReadingReply();
    reply.resize(64, 0x77);
    port.device().setReadingReply(reply);
    for (size_t at = 1; at < reply.size(); ++at)
    {
        SCOPED_TRACE("split at " + std::to_string(at));
        zelpvdev::ReplyShape shape;
        shape.splitAt = at;
        shape.splitGap = milliseconds(300); // after the 200 ms read
        port.device().setReplyShape(shape);
        port.device().clearLog();
        int f[5] = {-1, -1, -1, -1, -1};
        double v = -1;
        const int r = ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &v);
        if (at >= 27)
        {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(f[0], reply[1]);
            EXPECT_EQ(f[4], reply[5]);
            EXPECT_DOUBLE_EQ(v, (reply[25] * 256 + reply[26]) / 1000.0);
        }
        else
        {
            EXPECT_EQ(r, 2);
            EXPECT_EQ(f[0], -1);
            EXPECT_EQ(v, -1);
        }
        // The second part comes late and must not reach the next reading:
        // wait for it and take it with a raw read.
        ASSERT_TRUE(port.device().waitFor([&](const zelpvdev::Log& log)
                                          { return log.sentBytes() >= reply.size(); },
                                          milliseconds(3000)));
        unsigned char sink[64];
        int length = sizeof(sink);
        // An empty command: nothing reaches the device, whose requests are
        // told apart by how its reads chunk them.
        unsigned char none = 0;
        ZELPSendCommandEx(&none, 0, sink, &length);
    }
    ZELPFree();
}

} // namespace
