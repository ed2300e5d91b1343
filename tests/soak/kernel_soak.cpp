// Plug-cycle soak on the real cdc_acm driver, inside the kernel VM of
// tests/kernel/run: loads the library with dlopen as an application does,
// keeps it connected through the scan (ZELPInit) while application threads
// call every device function, and unplugs the USB gadget (UDC unbind), plugs
// it in again (bind) and, every few cycles, drops the carrier instead (the
// device side closes /dev/ttyGS0 while the node stays, then opens again and
// answers).  At every checkpoint the library is stopped and started again.
//
//   tests/kernel/run -- build/<dir>/tests/soak/zelp_kernel_soak [--cycles N]
//       [--threads T] [--seed X] [--checkpoint-every K] [--carrier-every C]
//       [--margin-ms M] [--lenient] [--library PATH]
//
// Checks:
//  - every true report comes while the device is plugged with its carrier up
//    and after it answered an identity request since; reports alternate;
//  - every unplug is reported false within the bound: 400 ms plus the margin
//    (the port hangs up at once); with --lenient (the rules of the
//    listing-only design, for older builds) 2.7 s plus six listings, with
//    room;
//  - every plug-in is reported true within 10 s plus the margin, timed from
//    the node's appearance;
//  - a carrier drop is reported false within the same bound as an unplug and
//    the device's return true within 10 s plus the margin; with --lenient a
//    carrier drop that is never noticed is counted instead (the listing
//    design cannot see it; the next unplug ends that connection);
//  - with --lenient, a restart at a checkpoint may have its first connection
//    ended by a monitor check of the previous session (counted);
//  - data, the watchdog and the leak table as in zelp_soak.
//
// Exit status 0 when every check held, 1 when one failed, 77 outside the VM.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gadget.h"
#include "soak_support.h"

#ifndef ZELP_SOAK_LIBRARY
#error "ZELP_SOAK_LIBRARY must name the built library"
#endif

namespace
{

using namespace soak;
using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct Options : soak::CommonOptions
{
    int carrierEvery = 3;
    Options()
    {
        cycles = 300;
        threads = 2;
        checkpointEvery = 25;
        marginMs = 2000;
        library = ZELP_SOAK_LIBRARY;
    }
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    return soak::ParseCommonOptions(argc, argv, o,
                                    [&o](const std::string& name, const char* value)
                                    {
                                        if (name != "--carrier-every")
                                            return false;
                                        o.carrierEvery =
                                            static_cast<int>(std::strtol(value, nullptr, 10));
                                        return true;
                                    }) &&
           o.carrierEvery >= 0;
}

// The device and the connection as the soak sees them.
struct State
{
    std::mutex mutex;
    std::condition_variable changed;
    bool available = false; // plugged, carrier up
    long epoch = 0;         // +1 at every plug-in and every return of the carrier
    bool identityAnswered = false;
    bool sessionActive = false;
    Clock::time_point sessionStart;
    bool connected = false;
    long connectedEpoch = -1;
    long reconnects = 0;
    Clock::time_point lastTrue;
    Clock::time_point lastFalse;
};
State g_state;

// A monitor check of the previous session may still end the first
// connection of a new one for this long; 0 unless --lenient.
double g_restartCheckMs = 4500;

void OnConnection(bool connected)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(g_state.mutex);
    if (!g_state.sessionActive)
        return; // a report racing ZELPFree
    (connected ? g_counters.trueReports : g_counters.falseReports)++;
    if (connected == g_state.connected)
        Fail("two %s reports in a row", connected ? "true" : "false");
    const bool inRestartWindow = Ms(now - g_state.sessionStart) <= g_restartCheckMs;
    if (connected)
    {
        if (!g_state.available || !g_state.identityAnswered)
            Fail("true report while the device is %s",
                 g_state.available ? "up but has answered no identity request" : "away");
        else if (g_state.connectedEpoch == g_state.epoch)
        {
            ++g_state.reconnects;
            if (!inRestartWindow)
                Fail("a second connection to the same plug-in");
        }
        g_state.connectedEpoch = g_state.epoch;
        g_state.lastTrue = now;
    }
    else
    {
        g_state.lastFalse = now;
        if (g_state.available && g_state.connectedEpoch == g_state.epoch && !inRestartWindow)
            Fail("connection ended with the device plugged and its carrier up");
    }
    g_state.connected = connected;
    g_state.changed.notify_all();
}

// Waits until the connection state is `connected` (and, for true, belongs
// to the current epoch); the time of that report, or nullopt.
std::optional<Clock::time_point> WaitConnected(bool connected, milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(g_state.mutex);
    const bool ok =
        g_state.changed.wait_for(lock, timeout,
                                 [&]
                                 {
                                     return g_state.connected == connected &&
                                            (!connected || g_state.connectedEpoch == g_state.epoch);
                                 });
    if (!ok)
        return std::nullopt;
    return connected ? g_state.lastTrue : g_state.lastFalse;
}

// The device goes away (unplug or carrier drop); returns whether the library
// was connected then.
bool MarkAway()
{
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.available = false;
    return g_state.connected;
}

void MarkBack()
{
    std::lock_guard<std::mutex> lock(g_state.mutex);
    g_state.identityAnswered = false;
    g_state.available = true;
    ++g_state.epoch;
}

// The slowest of three listings of the nodes, as the presence monitor runs
// them: slow under emulation, so the listing design's bound counts it.
double SlowestListingMs()
{
    double slowest = 0;
    for (int i = 0; i < 3; ++i)
    {
        const auto start = Clock::now();
        if (FILE* list = ::popen("/bin/ls /dev/ttyACM* 2>/dev/null", "re"))
        {
            char line[512];
            while (std::fgets(line, sizeof line, list) != nullptr)
            {
            }
            ::pclose(list);
        }
        slowest = std::max(slowest, Ms(Clock::now() - start));
    }
    return slowest;
}

// Waits until a node exists; the time it was seen (5 ms polling).
std::optional<Clock::time_point> WaitNode(milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (kernel::AcmNodes().empty())
    {
        if (Clock::now() >= end)
            return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
    return Clock::now();
}

int Run(const Options& opt)
{
    const auto config = kernel::GadgetConfig::FromEnvironment();
    if (!config)
    {
        std::printf("soak: SKIPPED: not inside the kernel test VM (run it through "
                    "tests/kernel/run)\n");
        return 77;
    }
    if (opt.strict)
    {
        g_restartCheckMs = 0;
        g_lateRepliesFail = true;
    }
    const double boundMs =
        (opt.strict ? 400.0 : 3000.0 + 9 * SlowestListingMs() + 2000.0) + opt.marginMs;
    const milliseconds connectWithin(10000 + opt.marginMs);
    const auto runStart = Clock::now();

    Resources resources;
    Api api;
    if (!Begin(opt.library, api, resources))
        return 1;

    auto device = MakeDevice(
        []
        {
            std::lock_guard<std::mutex> lock(g_state.mutex);
            g_state.identityAnswered = true;
        });
    auto gadget = std::make_unique<kernel::GadgetDevice>(config->tty, device);
    kernel::Udc udc(config->udcFile, config->udcName);
    MarkBack();
    kernel::FreshPlug(udc, *gadget);

    Watchdog watchdog(static_cast<size_t>(opt.threads) + 1);
    watchdog.Start();
    resources.SetBaseline();
    CallSlot& mainSlot = watchdog.Slot(static_cast<size_t>(opt.threads));

    std::vector<std::thread> workers;
    auto start = [&]
    {
        {
            std::lock_guard<std::mutex> lock(g_state.mutex);
            g_state.sessionActive = true;
            g_state.sessionStart = Clock::now();
            g_state.connected = false;
            g_state.connectedEpoch = -1;
        }
        if (!Timed(mainSlot, "ZELPInit", 2000 + opt.marginMs,
                   [&] { return api.Init(OnConnection); }))
            Fail("ZELPInit returned false");
        StartApplicationThreads(workers, api, watchdog, opt.threads, opt.seed, opt.marginMs);
        if (!WaitConnected(true, connectWithin))
            Fail("no connection within %lld ms of ZELPInit",
                 static_cast<long long>(connectWithin.count()));
    };
    auto stop = [&]
    {
        JoinWorkers(workers);
        {
            // The connection's false report may still come during ZELPFree
            // (when it fires before ZELPFree has removed the callback): it
            // ends the session, not a connection with the device plugged.
            std::lock_guard<std::mutex> lock(g_state.mutex);
            g_state.sessionActive = false;
        }
        Timed(mainSlot, "ZELPFree", kFreeLimitMs + opt.marginMs,
              [&]
              {
                  api.Free();
                  return 0;
              });
    };

    std::vector<double> unplugToFalse;
    std::vector<double> nodeToTrue;
    std::vector<double> carrierToFalse;
    std::vector<double> carrierBackToTrue;
    long carrierUnnoticed = 0;
    std::mt19937 rng(opt.seed);
    auto randomMs = [&](int lo, int hi)
    { return milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng)); };

    start();
    long cycle = 0;
    for (; cycle < opt.cycles && !g_failed; ++cycle)
    {
        std::this_thread::sleep_for(randomMs(200, 1000)); // connected, under load
        const bool carrier =
            opt.carrierEvery > 0 && cycle % opt.carrierEvery == opt.carrierEvery - 1;
        if (carrier)
        {
            const bool wasConnected = MarkAway();
            const auto t0 = gadget->DropCarrier();
            const auto down = WaitConnected(false, milliseconds(static_cast<long>(boundMs) + 2000));
            if (wasConnected && down)
            {
                carrierToFalse.push_back(Ms(*down - t0));
                if (carrierToFalse.back() > boundMs)
                    Fail("cycle %ld: carrier drop reported after %.0f ms (bound %.0f ms)", cycle,
                         carrierToFalse.back(), boundMs);
            }
            else if (wasConnected && opt.strict)
                Fail("cycle %ld: carrier drop not reported", cycle);
            else if (wasConnected)
                ++carrierUnnoticed;
            std::this_thread::sleep_for(300ms);
            MarkBack();
            const auto opened = gadget->RaiseCarrier();
            if (!opened)
            {
                Fail("cycle %ld: the device side did not open again", cycle);
                break;
            }
            if (down)
            {
                const auto up = WaitConnected(true, connectWithin);
                if (up)
                    carrierBackToTrue.push_back(Ms(*up - *opened));
                else
                    Fail("cycle %ld: no connection after the carrier came back", cycle);
            }
        }
        else
        {
            const bool wasConnected = MarkAway();
            const unsigned hangups = gadget->hangups();
            const auto t0 = Clock::now();
            udc.Unplug();
            const auto down = WaitConnected(false, milliseconds(static_cast<long>(boundMs) + 4000));
            if (wasConnected && down)
            {
                unplugToFalse.push_back(Ms(*down - t0));
                if (unplugToFalse.back() > boundMs)
                    Fail("cycle %ld: unplug reported after %.0f ms (bound %.0f ms)", cycle,
                         unplugToFalse.back(), boundMs);
            }
            else if (wasConnected)
                Fail("cycle %ld: unplug not reported", cycle);
            if (!kernel::WaitForAcmNodes({}, 3s) ||
                !gadget->waitServedAfterHangups(hangups + 1, 3s))
            {
                Fail("cycle %ld: the unplug did not complete", cycle);
                break;
            }
            std::this_thread::sleep_for(randomMs(300, 1000));
            MarkBack();
            udc.Plug();
            const auto appeared = WaitNode(10s);
            if (!appeared)
            {
                Fail("cycle %ld: no node after the plug", cycle);
                break;
            }
            const auto up = WaitConnected(true, connectWithin);
            if (up)
                nodeToTrue.push_back(std::max(0.0, Ms(*up - *appeared)));
            else
                Fail("cycle %ld: plug-in not reported within %lld ms", cycle,
                     static_cast<long long>(connectWithin.count()));
        }
        // The emulator records every request and answer: drop them each
        // cycle (see zelp_soak).
        device->clearLog();
        if ((cycle + 1) % opt.checkpointEvery == 0 && cycle + 1 < opt.cycles)
        {
            stop();
            device->clearLog();
            resources.Take(cycle + 1, opt.cycles, runStart);
            start();
        }
    }
    stop();
    device->clearLog();
    resources.Take(cycle, opt.cycles, runStart);
    watchdog.Stop();
    gadget.reset();
    device.reset();
    dlclose(api.handle);
    resources.AfterUnload();
    resources.CheckGrowth();

    const double seconds = Ms(Clock::now() - runStart) / 1000.0;
    std::printf(
        "\nzelp kernel soak: %ld cycles (a carrier drop every %d) in %.0f s, %d application "
        "threads, seed %u%s\n",
        cycle, opt.carrierEvery, seconds, opt.threads, opt.seed, opt.strict ? "" : ", lenient");
    std::printf("  %-44s %ld true, %ld false, %ld re-connections after a restart\n", "reports",
                g_counters.trueReports.load(), g_counters.falseReports.load(), g_state.reconnects);
    const std::string bound = "bound " + std::to_string(static_cast<int>(boundMs)) + " ms";
    PrintDistribution("unplug (UDC unbind) to false report", unplugToFalse, bound);
    PrintDistribution("node appearance to true report", nodeToTrue, "");
    PrintDistribution("carrier drop to false report", carrierToFalse,
                      bound + (carrierUnnoticed
                                   ? ", " + std::to_string(carrierUnnoticed) + " never noticed"
                                   : std::string()));
    PrintDistribution("carrier back to true report", carrierBackToTrue, "");
    PrintCalls(opt.marginMs);
    resources.Print();
    PrintResult();
    return g_failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!ParseOptions(argc, argv, opt))
    {
        std::fprintf(
            stderr,
            "usage: zelp_kernel_soak [--cycles N] [--threads T] [--seed X]\n"
            "       [--checkpoint-every K] [--carrier-every C] [--margin-ms M] [--lenient]\n"
            "       [--library PATH]\n");
        return 2;
    }
    try
    {
        return Run(opt);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "soak: %s\n", e.what());
        return 1;
    }
}
