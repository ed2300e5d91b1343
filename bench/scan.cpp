// Scans: FindDevice(-1) beside the same probes by hand, with the device on
// node 0, behind silent nodes, behind absent nodes, and with no device.
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "Device.h"
#include "by_hand.h"
#include "fixture.h"

namespace bench
{
namespace
{

// Where the device sits and what fills the nodes before it.
struct ScanCase
{
    const char* name;
    int deviceNode; // -1: no device at all
    bool silentBefore;
};
const ScanCase kScanCases[] = {
    {"node0", 0, false},
    {"node5_after_5_silent", 5, true},
    {"node127_after_127_absent", 127, false},
    {"no_device", -1, false},
};

// Builds the layout of one case once and then times whole scans over it, so creating ports never
// enters a sample.
void RunScan(benchmark::State& state, const ScanCase& sc, bool byHand)
{
    if (!RequirePrivateDev(state))
        return;
    // The shared port sits on node 0, which the cases below need for a port of their own or need
    // empty.
    DropWorld();
    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> ports;
    if (sc.silentBefore)
    {
        for (int n = 0; n < sc.deviceNode; ++n)
        {
            ports.push_back(std::make_unique<zelpvdev::VirtualPort>(n));
            ports.back()->device().setForeign(true);
        }
    }
    if (sc.deviceNode >= 0)
        ports.push_back(std::make_unique<zelpvdev::VirtualPort>(sc.deviceNode));
    // Declared after ports, so the holders close their descriptors before the ports they opened
    // are destroyed.
    std::vector<std::unique_ptr<SlaveHolder>> holders;
    for (const auto& port : ports)
        holders.push_back(std::make_unique<SlaveHolder>(port->node()));
    const bool expectFound = sc.deviceNode >= 0;
    std::vector<double> us;
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        bool found;
        int fd = -1;
        if (byHand)
        {
            fd = ScanByHand();
            found = fd != -1;
        }
        else
        {
            found = FindDevice(-1) == 1;
        }
        // The clock stops before the descriptor is flushed and closed, so both variants are
        // charged for the search alone.
        const auto t1 = Clock::now();
        if (byHand && fd != -1)
        {
            tcflush(fd, TCOFLUSH);
            close(fd);
        }
        else
        {
            DeviceClose();
        }
        // A mismatch adds 1. With no device, finding nothing is the right outcome and adds 0.
        failures += found != expectFound;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, std::string("scan/") + sc.name + (byHand ? "/by_hand" : "/FindDevice"), us,
                  1000.0, "_ms");
}

} // namespace

void RegisterScans()
{
    for (const ScanCase& sc : kScanCases)
    {
        // A scan past silent nodes takes 300 ms per node: fewer rounds.
        const int n = sc.silentBefore ? std::max(1, g_settings.scanIterations / 2)
                                      : g_settings.scanIterations * 4;
        // With scanIterations at 5 the silent case runs 2 times and the others 20; at 1 they run 1
        // and 4 times.
        for (bool byHand : {true, false})
        {
            const std::string name =
                std::string("scan/") + sc.name + (byHand ? "/by_hand" : "/FindDevice");
            // sc is captured by reference, which holds because kScanCases has static storage;
            // byHand is a loop variable and must be copied.
            RegisterTimed(
                name, [&sc, byHand](benchmark::State& s) { RunScan(s, sc, byHand); }, n,
                benchmark::kMillisecond);
        }
    }
}

} // namespace bench
