// Presence on the real /dev/ttyACM0 of the kernel test VM
// (tests/kernel/run): how long after an unplug or a carrier drop the false
// report comes, and how long after the node appears the true report comes.
// Each cycle:
//
//   udc_unbind_to_false    the gadget is unbound from its UDC (a real unplug)
//                          at a random phase of the library's checks
//   node_to_true           bound again 1 s later; timed from the node's
//                          appearance in /dev (inotify)
//   carrier_drop_to_false  the device side closes /dev/ttyGS0 while the node
//                          stays (a carrier drop), at a random phase of the
//                          connection
//   carrier_back_to_true   the device side opens again 50 ms to 2.5 s after
//                          the false report, so at any phase of the library's
//                          search; timed from just before that open
//
// Each cycle has --carrier-drops of the last two (default 3).  A report that
// does not come within its time-out is counted as missed and the cycle goes
// on with its unplug (a carrier drop the library does not notice ends there).
//
//   tests/kernel/run -- build/<dir>/bench/kernel/zelp_kernel_presence
//       [--cycles N] [--carrier-drops N] [--json FILE]
//
// Outside the VM it prints SKIPPED and exits 77.
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gadget.h"
#include "samples.h"
#include "node_watch.h"
#include "report_log.h"
#include "zelp.h"
#include "zelpvdev/device.h"

namespace
{

using bench::Percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using bench::ReportLog;

struct Figure
{
    const char* name;
    std::vector<double> ms;
    int missed = 0;
    int tries = 0; // reports waited for: samples + missed
};

enum Which
{
    kUnbindToFalse,
    kNodeToTrue,
    kCarrierDropToFalse,
    kCarrierBackToTrue,
    kFigures
};

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Waits for report `wanted` after `from`; adds the time since `t0` to the
// figure, or counts it missed.  True when it came.
bool Time(Figure& figure, bool wanted, std::size_t from, Clock::time_point t0,
          std::chrono::milliseconds timeout)
{
    Clock::time_point when;
    ++figure.tries;
    if (!ReportLog::Get().Wait(wanted, from, timeout, &when))
    {
        ++figure.missed;
        return false;
    }
    figure.ms.push_back(Ms(when - t0));
    return true;
}

int Run(int cycles, int carrierDrops, const std::string& json)
{
    const auto config = kernel::GadgetConfig::FromEnvironment();
    if (!config)
    {
        std::printf("SKIPPED: not inside the kernel test VM (run it through tests/kernel/run)\n");
        return 77;
    }
    auto device = std::make_shared<zelpvdev::Device>();
    kernel::GadgetDevice gadget(config->tty, device);
    kernel::Udc udc(config->udcFile, config->udcName);
    bench::NodeWatcher watcher("/dev");
    kernel::FreshPlug(udc, gadget);
    const ReportLog& log = ReportLog::Get();
    if (!ZELPInit(ReportLog::Callback) || !log.Wait(true, 0, 15s, nullptr))
    {
        std::fprintf(stderr, "kernel-presence: the library did not connect\n");
        ZELPFree();
        return 1;
    }

    std::array<Figure, kFigures> figures = {
        Figure{"udc_unbind_to_false", {}, 0, 0}, Figure{"node_to_true", {}, 0, 0},
        Figure{"carrier_drop_to_false", {}, 0, 0}, Figure{"carrier_back_to_true", {}, 0, 0}};
    std::mt19937 rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    auto randomMs = [&](int lo, int hi)
    { return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    const auto runStart = Clock::now();
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        // The unplug, at a random phase of the checks.
        std::this_thread::sleep_for(randomMs(300, 2500));
        std::size_t from = log.Count();
        const unsigned hangups = gadget.hangups();
        auto t0 = Clock::now();
        udc.Unplug();
        Time(figures[kUnbindToFalse], false, from, t0, 10s);
        if (!kernel::WaitForAcmNodes({}, 3s) || !gadget.waitServedAfterHangups(hangups + 1, 3s))
        {
            std::fprintf(stderr, "kernel-presence: cycle %d: the unplug did not complete\n", cycle);
            break;
        }

        // The plug-in 1 s later, from the node's appearance.
        std::this_thread::sleep_for(1s);
        from = log.Count();
        const std::size_t nodes = watcher.Count();
        udc.Plug();
        Clock::time_point appeared = Clock::now();
        if (!watcher.WaitCreated("ttyACM", nodes, 10s, &appeared))
        {
            std::fprintf(stderr, "kernel-presence: cycle %d: no node after the plug\n", cycle);
            break;
        }
        if (!Time(figures[kNodeToTrue], true, from, appeared, 15s))
            continue;

        // Carrier drops while connected, each followed by the device side's
        // return.
        bool stuck = false;
        for (int drop = 0; drop < carrierDrops; ++drop)
        {
            std::this_thread::sleep_for(randomMs(300, 1500));
            from = log.Count();
            t0 = gadget.DropCarrier();
            const bool dropped = Time(figures[kCarrierDropToFalse], false, from, t0, 5s);
            std::this_thread::sleep_for(randomMs(50, 2500));
            from = log.Count();
            const auto opened = gadget.RaiseCarrier();
            if (!opened)
            {
                std::fprintf(stderr,
                             "kernel-presence: cycle %d: the device side did not open again\n",
                             cycle);
                stuck = true;
                break;
            }
            if (!dropped || !Time(figures[kCarrierBackToTrue], true, from, *opened, 10s))
                break;
        }
        if (stuck)
            break;
        std::printf("kernel-presence: cycle %d/%d done, %.0f s\n", cycle + 1, cycles,
                    Ms(Clock::now() - runStart) / 1000);
        std::fflush(stdout);
    }
    ZELPFree();

    utsname uts{};
    ::uname(&uts);
    const unsigned cpus = std::thread::hardware_concurrency();
    std::printf("kernel-presence: %d cycles with %d carrier drops each on the real /dev/ttyACM0, "
                "kernel %s, %u CPUs\n",
                cycles, carrierDrops, uts.release, cpus);
    std::printf("%-24s %9s %9s %9s %9s %9s %7s\n", "figure", "count", "min ms", "median ms",
                "p90 ms", "max ms", "missed");
    for (const Figure& f : figures)
    {
        std::printf("%-24s %9zu %9.1f %9.1f %9.1f %9.1f %7d\n", f.name, f.ms.size(),
                    Percentile(f.ms, 0.0), Percentile(f.ms, 0.5), Percentile(f.ms, 0.9),
                    Percentile(f.ms, 1.0), f.missed);
    }
    if (!json.empty())
    {
        std::ofstream out(json);
        out << "{\n  \"cycles\": " << cycles << ",\n  \"carrier_drops_per_cycle\": " << carrierDrops
            << ",\n  \"kernel\": \"" << uts.release << "\",\n  \"vm_cpus\": " << cpus
            << ",\n  \"figures\": {";
        bool first = true;
        for (const Figure& f : figures)
        {
            out << (first ? "\n" : ",\n") << "   \"" << f.name << "\": {\"tries\": " << f.tries
                << ", \"missed\": " << f.missed << ", \"samples_ms\": ";
            first = false;
            bench::WriteNumbers(out, f.ms, 1);
            out << "}";
        }
        out << "\n  }\n}\n";
        if (!out)
        {
            std::fprintf(stderr, "kernel-presence: could not write %s\n", json.c_str());
            return 1;
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int cycles = 20;
    int carrierDrops = 3;
    std::string json;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--cycles" && i + 1 < argc)
            cycles = std::atoi(argv[++i]);
        else if (arg == "--carrier-drops" && i + 1 < argc)
            carrierDrops = std::atoi(argv[++i]);
        else if (arg == "--json" && i + 1 < argc)
            json = argv[++i];
        else
        {
            std::fprintf(
                stderr,
                "usage: zelp_kernel_presence [--cycles N] [--carrier-drops N] [--json FILE]\n");
            return 2;
        }
    }
    if (cycles < 1 || carrierDrops < 0)
    {
        std::fprintf(stderr, "zelp_kernel_presence: --cycles must be at least 1, --carrier-drops "
                             "at least 0\n");
        return 2;
    }
    try
    {
        return Run(cycles, carrierDrops, json);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "kernel-presence: %s\n", e.what());
        ZELPFree();
        return 1;
    }
}
