// Connecting: ZELPConnect(0) to its true report beside the open, line
// set-up and identity request by hand.
#include <termios.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "by_hand.h"
#include "fixture.h"
#include "zelp.h"

namespace bench
{
namespace
{

// Times two spans in each iteration: t0 to t1 is the connect, which becomes the reported time, and
// t1 to t2 is the free, shown only as a median counter. A result other than 1 counts as a failure,
// but its time stays among the samples.
void BM_ConnectZelp(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    // The order matters: Disconnect records the free that QuiesceMonitor looks for, and the holder
    // can open the node only once EnsurePort has made it.
    Disconnect();
    EnsurePort();
    QuiesceMonitor();
    SlaveHolder holder;
    std::vector<double> us;
    std::vector<double> freeUs;
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = Clock::now();
        const int rc = ZELPConnect(0, 5000);
        const auto t1 = Clock::now();
        ZELPFree();
        const auto t2 = Clock::now();
        failures += rc != 1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
        freeUs.push_back(Micros(t2 - t1));
    }
    NoteFree();
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["free_median_ms"] = Percentile(freeUs, 0.5) / 1000.0;
    // The samples stay in microseconds; the unit scales only the counters, so 2500 us shows as 2.5
    // ms.
    ReportSamples(state, "connect/ZELPConnect_node0", us, 1000.0, "_ms");
}

void BM_ConnectByHand(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    Disconnect();
    EnsurePort();
    QuiesceMonitor();
    SlaveHolder holder;
    std::vector<double> us;
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = Clock::now();
        const int fd = ProbeByHand(0);
        const auto t1 = Clock::now();
        failures += fd == -1;
        // Flushing and closing come after t1, so the figure covers only the open, line set-up and
        // identity exchange.
        if (fd != -1)
        {
            tcflush(fd, TCOFLUSH);
            close(fd);
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, "connect/by_hand_open_identity", us, 1000.0, "_ms");
}

} // namespace

void RegisterConnect()
{
    const int n = g_settings.connectIterations;
    RegisterTimed("connect/ZELPConnect_node0", BM_ConnectZelp, n, benchmark::kMillisecond);
    RegisterTimed("connect/by_hand_open_identity", BM_ConnectByHand, n, benchmark::kMillisecond);
}

} // namespace bench
