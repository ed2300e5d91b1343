// Exchanges: ZELPSendCommand and ZELPReadValue beside the same
// write/poll/read by hand on the library's own descriptor.  Each side runs
// on its own in rounds, and both alternate within one paired run, whose
// ratio of medians is the figure compared with the goal.
#include <cstring>
#include <mutex>
#include <vector>

#include "Device.h"
#include "by_hand.h"
#include "fixture.h"
#include "zelp.h"

namespace bench
{
namespace
{

// Succeeds only when one read brings the full 64 bytes; a shorter read is a failure. The contents
// are not compared.
bool RawExchangeByHand(int fd, unsigned char* reply)
{
    return ExchangeByHand(fd, kRawCommand.data(), kRawCommand.size(), reply, kRawReplySize, 200) ==
           static_cast<ssize_t>(kRawReplySize);
}

bool RawExchangeZelp(unsigned char* reply)
{
    // The call gets a copy, so the shared constant stays untouched whatever happens to the buffer.
    // The copying falls inside the timed span, as part of the library's side.
    unsigned char cmd[5];
    std::memcpy(cmd, kRawCommand.data(), sizeof cmd);
    return ZELPSendCommand(cmd, sizeof cmd, reply, static_cast<int>(kRawReplySize)) == 0;
}

// The reading by hand, with the same decoding the library does, so that
// both sides do equal work.
bool ReadingByHand(int fd)
{
    unsigned char reply[64];
    const ssize_t n = ExchangeByHand(fd, &kReadingRequest, 1, reply, sizeof reply, 200);
    // The decoding below reads up to index 26, hence at least 27 bytes. The value is a big-endian
    // pair: bytes 0x04 and 0xD2 give 1234, which becomes 12.34 when reply[1] is 3 or 4 and 1.234
    // otherwise.
    const bool ok = n >= 27 && reply[0] == kReadingRequest;
    double value = 0;
    if (ok)
        value = (reply[25] * 256 + reply[26]) / ((reply[1] == 3 || reply[1] == 4) ? 100.0 : 1000.0);
    // Nothing else uses the value, so without this the compiler could drop the decoding and the
    // two sides would no longer do equal work.
    benchmark::DoNotOptimize(value);
    return ok;
}

bool ReadingZelp()
{
    int f[5];
    double value = 0;
    const int rc = ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &value);
    benchmark::DoNotOptimize(value);
    return rc == 0;
}

// One side alone: every iteration timed.
template <typename Exchange>
void RunAlone(benchmark::State& state, const std::string& family, Exchange&& exchange)
{
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(state.max_iterations));
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        const bool ok = exchange();
        const auto t1 = Clock::now();
        // A failed exchange is counted but its time is kept, so a 200 ms poll timeout by hand
        // shows up in the maximum.
        failures += !ok;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, family, us);
    // Done after the loop, so that clearing the log costs no timed iteration.
    EnsurePort().device().clearLog();
}

// Library call and hand-written exchange alternate within one run (their
// order flips every iteration), so that drift of a busy machine hits both
// alike.
template <typename Raw, typename Lib>
void RunPaired(benchmark::State& state, const std::string& family, Raw&& raw, Lib&& lib)
{
    std::vector<double> rawUs;
    std::vector<double> libUs;
    rawUs.reserve(static_cast<std::size_t>(state.max_iterations));
    libUs.reserve(static_cast<std::size_t>(state.max_iterations));
    std::int64_t failures = 0;
    bool libFirst = false;
    for (auto _ : state)
    {
        for (int k = 0; k < 2; ++k)
        {
            // With libFirst false, k = 0 gives false (by hand) and k = 1 gives true (library);
            // with libFirst true the two swap. Each iteration therefore runs both sides exactly
            // once.
            const bool doLib = (k == 0) == libFirst;
            const auto t0 = Clock::now();
            const bool ok = doLib ? lib() : raw();
            const auto t1 = Clock::now();
            failures += !ok;
            (doLib ? libUs : rawUs).push_back(Micros(t1 - t0));
            // An iteration can report only one time to the framework, and it is the library's. The
            // hand-written side appears in the counters and samples alone.
            if (doLib)
                state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
        libFirst = !libFirst;
    }
    state.counters["failures"] = static_cast<double>(failures);
    const double rawMedian = Percentile(rawUs, 0.5);
    const double libMedian = Percentile(libUs, 0.5);
    state.counters["raw_median_us"] = rawMedian;
    state.counters["zelp_median_us"] = libMedian;
    // Medians of 200 us by hand and 210 us through the library give 1.05. A raw median of zero
    // gives 0 instead of a division by zero.
    state.counters["ratio_median"] = rawMedian > 0 ? libMedian / rawMedian : 0.0;
    AddSamples(family + "/raw", rawUs);
    AddSamples(family + "/zelp", libUs);
    EnsurePort().device().clearLog();
}

void BM_ExchangeRaw(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    // Loaded once, before any timing. The descriptor is borrowed from the library, which still
    // owns it, so it must not be closed here.
    const int fd = g_hDevice.load();
    unsigned char reply[kRawReplySize];
    RunAlone(state, "exchange/raw_write_poll_read", [&] { return RawExchangeByHand(fd, reply); });
}

void BM_ExchangeZelp(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    unsigned char reply[kRawReplySize];
    RunAlone(state, "exchange/ZELPSendCommand", [&] { return RawExchangeZelp(reply); });
}

void BM_ReadingRaw(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    const int fd = g_hDevice.load();
    RunAlone(state, "reading/raw_write_poll_read", [&] { return ReadingByHand(fd); });
}

void BM_ReadingZelp(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    RunAlone(state, "reading/ZELPReadValue", ReadingZelp);
}

void BM_ExchangePaired(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    const int fd = g_hDevice.load();
    unsigned char reply[kRawReplySize];
    RunPaired(
        state, "exchange/paired", [&] { return RawExchangeByHand(fd, reply); },
        [&] { return RawExchangeZelp(reply); });
}

void BM_ReadingPaired(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    const int fd = g_hDevice.load();
    RunPaired(
        state, "reading/paired", [&] { return ReadingByHand(fd); }, ReadingZelp);
}

} // namespace

void RegisterExchanges()
{
    const int n = g_settings.exchangeIterations;
    const auto us = benchmark::kMicrosecond;
    // The round is part of the benchmark's name but not of the family name under which samples are
    // stored, so all rounds of one side gather in one list. Going through the four in turn spreads
    // each side over the whole run.
    for (int round = 1; round <= g_settings.rounds; ++round)
    {
        const std::string r = "/round:" + std::to_string(round);
        RegisterTimed("exchange/raw_write_poll_read" + r, BM_ExchangeRaw, n, us);
        RegisterTimed("exchange/ZELPSendCommand" + r, BM_ExchangeZelp, n, us);
        RegisterTimed("reading/raw_write_poll_read" + r, BM_ReadingRaw, n, us);
        RegisterTimed("reading/ZELPReadValue" + r, BM_ReadingZelp, n, us);
    }
    // The paired runs are registered once but do as many iterations as all rounds together: 3000
    // iterations and 3 rounds make 9000.
    RegisterTimed("exchange/paired", BM_ExchangePaired, n * g_settings.rounds, us);
    RegisterTimed("reading/paired", BM_ReadingPaired, n * g_settings.rounds, us);
}

} // namespace bench
