// Benchmarks of libzelp's hot paths against the virtual device, each beside
// the hand-written limit it is compared with, in the same run.  One file per
// family: exchange, query, scan, connect, select, presence, cpu, resources (and zelpd,
// where the daemon is built); the
// shared fixture is fixture.h.
//
// Run it inside a private /dev (tools/vdev/zelp-ns build/<dir>/bench/zelp_bench);
// outside one every benchmark reports an error and nothing is measured.
//
// Extra flags (besides Google Benchmark's own):
//   --zelp_quick                 fewer iterations and shorter CPU windows
//   --zelp_samples=FILE          write every per-iteration sample as JSON
//   --zelp_rounds=N              rounds of the exchange benchmarks (raw and
//                                library alternate round by round)
//   --zelp_exchange_iterations=N iterations of each exchange round
//   --zelp_unplug_cycles=N       unplug cycles of unplug/detection
//   --zelp_presence_cycles=N     cycles of each presence/ benchmark
//   --zelp_cpu_seconds=S         length of each processor-time window
//   --zelp_serve=NODE            (internal) serve a virtual device at NODE until
//                                stdin closes; used to keep the device's own
//                                processor time out of this process's figures
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fixture.h"

namespace
{

bool TakeFlag(const char* arg, const char* name, std::string* value)
{
    const std::size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0)
        return false;
    if (arg[n] == '\0')
    {
        *value = "";
        return true;
    }
    if (arg[n] != '=')
        return false;
    *value = arg + n + 1;
    return true;
}

void RegisterAll()
{
    bench::RegisterExchanges();
    bench::RegisterQueries();
    bench::RegisterConnect();
    bench::RegisterSelect();
    bench::RegisterScans();
    bench::RegisterPresence();
    bench::RegisterCpu();
    bench::RegisterResources();
#ifdef ZELP_BENCH_ZELPD
    bench::RegisterZelpd();
#endif
}

} // namespace

int main(int argc, char** argv)
{
    bench::Settings& s = bench::g_settings;
    std::vector<char*> rest{argv[0]};
    std::string v;
    // --zelp_quick first, so that explicit counts given with it win.
    for (int i = 1; i < argc; ++i)
    {
        if (TakeFlag(argv[i], "--zelp_quick", &v))
        {
            s.quick = true;
            s.rounds = 1;
            s.unplugCycles = 2;
            s.presenceCycles = 2;
            s.cpuSeconds = 3.0;
            s.exchangeIterations = 300;
            s.scanIterations = 1;
            s.connectIterations = 3;
        }
    }
    for (int i = 1; i < argc; ++i)
    {
        if (TakeFlag(argv[i], "--zelp_serve", &v))
            return bench::ServeDevice(std::atoi(v.c_str()));
        if (TakeFlag(argv[i], "--zelp_quick", &v))
            continue; // taken in the first pass
        if (TakeFlag(argv[i], "--zelp_samples", &v))
            s.samplesFile = v;
        else if (TakeFlag(argv[i], "--zelp_rounds", &v))
            s.rounds = std::max(1, std::atoi(v.c_str()));
        else if (TakeFlag(argv[i], "--zelp_unplug_cycles", &v))
            s.unplugCycles = std::max(1, std::atoi(v.c_str()));
        else if (TakeFlag(argv[i], "--zelp_presence_cycles", &v))
            s.presenceCycles = std::max(1, std::atoi(v.c_str()));
        else if (TakeFlag(argv[i], "--zelp_cpu_seconds", &v))
            s.cpuSeconds = std::max(0.5, std::atof(v.c_str()));
        else if (TakeFlag(argv[i], "--zelp_exchange_iterations", &v))
            s.exchangeIterations = std::max(10, std::atoi(v.c_str()));
        else
            rest.push_back(argv[i]);
    }
    // A listing child that outlives a pclose must not stop this process.
    signal(SIGPIPE, SIG_IGN);
    RegisterAll();
    int n = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench::DropWorld();
    bench::WriteSamples();
    return 0;
}
