// Resident memory and threads of the process while connected, beside the
// same process with the library loaded and idle.
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "device_process.h"
#include "fixture.h"
#include "zelp.h"

namespace bench
{
namespace
{

// Resident memory (KiB) and thread count of this process, from /proc.
std::pair<double, double> RssAndThreads()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    double rss = 0;
    double threads = 0;
    while (std::getline(in, line))
    {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::atof(line.c_str() + 6);
        else if (line.rfind("Threads:", 0) == 0)
            threads = std::atof(line.c_str() + 8);
    }
    return {rss, threads};
}

void BM_ResourcesConnected(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    DeviceProcess device(0);
    if (!device.ready())
    {
        state.SkipWithError("no device process");
        return;
    }
    for (auto _ : state)
    {
        const auto idle = RssAndThreads();
        if (ZELPConnect(0, 5000) != 1)
        {
            state.SkipWithError("no connection to the device process");
            break;
        }
        // Let the monitor start its checks, so its stack is in use too.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto connected = RssAndThreads();
        state.SetIterationTime(1.5);
        state.counters["rss_kib_idle"] = idle.first;
        state.counters["rss_kib_connected"] = connected.first;
        state.counters["threads_idle"] = idle.second;
        state.counters["threads_connected"] = connected.second;
        ZELPFree();
        NoteFree();
    }
}

} // namespace

void RegisterResources()
{
    RegisterTimed("resources/connected", BM_ResourcesConnected, 1, benchmark::kMillisecond);
}

} // namespace bench
