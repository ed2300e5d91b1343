// Presence on the virtual device: how long after an unplug the false report
// comes, and how long after a node appears the true report comes.
//
//   unplug/detection           connected; the node is removed at a random
//                              phase of the presence monitor's checks
//   presence/replug_gap:G      connected; unplugged, then plugged in again
//                              on the same node G ms later
//   presence/plug_while_searching
//                              no device; the node appears at a random
//                              phase of the search
//   presence/made_accessible   as an ordinary user (effective capabilities
//                              dropped): the node appears with no
//                              permission, a pass meets EACCES, then the
//                              node is made accessible (mode, and the
//                              link's own times as /dev reports it)
//
// Plug-in times count from the node's appearance, as inotify on /dev sees
// it.  A report that never comes is counted as missed (a connection that
// outlived a quick re-plug, for one), and the library is started afresh.
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "by_hand.h"
#include "zelpvdev/capabilities.h"
#include "fixture.h"
#include "node_watch.h"
#include "report_log.h"
#include "zelp.h"

namespace bench
{
namespace
{

using std::chrono::milliseconds;

std::mt19937 MakeRng()
{
    return std::mt19937(static_cast<unsigned>(getpid()) * 7919u +
                        static_cast<unsigned>(Clock::now().time_since_epoch().count()));
}

int RandomMs(std::mt19937& rng, int lo, int hi)
{
    return std::uniform_int_distribution<int>(lo, hi)(rng);
}

// ZELPInit with the recorder; when `expectTrue`, waits for the connection.
bool StartLibrary(bool expectTrue)
{
    const std::size_t from = ReportLog::Get().Count();
    if (!ZELPInit(ReportLog::Callback))
        return false;
    return !expectTrue || ReportLog::Get().Wait(true, from, milliseconds(10000), nullptr);
}

void StopLibrary()
{
    ZELPFree();
    NoteFree();
}

// Starts the library afresh after a report did not come, so that the next
// cycle begins from a known state.
bool RestartLibrary(bool expectTrue)
{
    StopLibrary();
    QuiesceMonitor();
    return StartLibrary(expectTrue);
}

// Plugs `port` in; the time its node appeared (the call's return when
// inotify missed it).
Clock::time_point PlugAndTime(zelpvdev::VirtualPort& port, const NodeWatcher& watcher)
{
    const std::size_t from = watcher.Count();
    port.plug();
    Clock::time_point appeared = Clock::now();
    watcher.WaitCreated("ttyACM" + std::to_string(port.node()), from, milliseconds(1000),
                        &appeared);
    return appeared;
}

void BM_UnplugDetection(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    zelpvdev::VirtualPort port(0);
    std::mt19937 rng = MakeRng();
    std::vector<double> us;
    std::int64_t failures = 0;
    if (!StartLibrary(true))
    {
        StopLibrary();
        state.SkipWithError("the library did not connect to the virtual device");
        return;
    }
    const ReportLog& log = ReportLog::Get();
    for (auto _ : state)
    {
        // A check period is 1.2 s plus three listings; unplug at a uniformly
        // random phase over two periods, after the monitor's 1 s settling
        // pause.
        std::this_thread::sleep_for(milliseconds(1000 + RandomMs(rng, 0, 2 * 1220)));
        const std::size_t before = log.Count();
        const auto t0 = Clock::now();
        port.unplug();
        Clock::time_point t1;
        if (!log.Wait(false, before, milliseconds(20000), &t1))
        {
            ++failures;
            t1 = Clock::now();
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
        const std::size_t afterFalse = log.Count();
        port.plug();
        if (!log.Wait(true, afterFalse, milliseconds(10000), nullptr))
        {
            ++failures;
            break;
        }
    }
    StopLibrary();
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["listing_median_ms"] = ListingMicros(20) / 1000.0;
    ReportSamples(state, "unplug/detection", us, 1000.0, "_ms");
}

// Unplug, and plug in on the same node `gapMs` later.
void RunReplug(benchmark::State& state, int gapMs)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    NodeWatcher watcher;
    zelpvdev::VirtualPort port(0);
    std::mt19937 rng = MakeRng();
    if (!StartLibrary(true))
    {
        StopLibrary();
        state.SkipWithError("the library did not connect to the virtual device");
        return;
    }
    const ReportLog& log = ReportLog::Get();
    std::vector<double> toFalseUs;
    std::vector<double> toTrueUs;
    std::int64_t missed = 0;
    for (auto _ : state)
    {
        std::this_thread::sleep_for(milliseconds(RandomMs(rng, 300, 1500)));
        const std::size_t before = log.Count();
        const auto t0 = Clock::now();
        port.unplug();
        std::this_thread::sleep_until(t0 + milliseconds(gapMs));
        const auto appeared = PlugAndTime(port, watcher);
        // Alternation: a true after the unplug means the false came first.
        Clock::time_point tTrue;
        Clock::time_point tFalse;
        if (!log.Wait(true, before, milliseconds(5000), &tTrue) ||
            !log.Wait(false, before, milliseconds(0), &tFalse))
        {
            ++missed;
            state.SetIterationTime(5.0);
            if (!RestartLibrary(true))
            {
                state.SkipWithError("the library did not connect again after a restart");
                break;
            }
            continue;
        }
        state.SetIterationTime(std::chrono::duration<double>(tTrue - t0).count());
        toFalseUs.push_back(Micros(tFalse - t0));
        toTrueUs.push_back(Micros(tTrue - appeared));
    }
    StopLibrary();
    const std::string family = "presence/replug_gap" + std::to_string(gapMs) + "ms";
    state.counters["missed"] = static_cast<double>(missed);
    state.counters["false_median_ms"] = Percentile(toFalseUs, 0.5) / 1000.0;
    state.counters["true_median_ms"] = Percentile(toTrueUs, 0.5) / 1000.0;
    AddSamples(family + "/unplug_to_false", toFalseUs);
    AddSamples(family + "/plug_to_true", toTrueUs);
}

// Times the true report after report `before` from t0 (a missed one counts
// 10 s), then unplugs and waits for the false report, starting the library
// afresh when it does not come.  False when the library cannot be started.
bool TimeTrueThenUnplug(benchmark::State& state, zelpvdev::VirtualPort& port, std::size_t before,
                        Clock::time_point t0, std::vector<double>* us, std::int64_t* missed)
{
    const ReportLog& log = ReportLog::Get();
    Clock::time_point tTrue;
    const bool connected = log.Wait(true, before, milliseconds(10000), &tTrue);
    if (connected)
    {
        state.SetIterationTime(std::chrono::duration<double>(tTrue - t0).count());
        us->push_back(Micros(tTrue - t0));
    }
    else
    {
        ++*missed;
        state.SetIterationTime(10.0);
    }
    const std::size_t afterTrue = log.Count();
    port.unplug();
    if (connected && !log.Wait(false, afterTrue, milliseconds(10000), nullptr) &&
        !RestartLibrary(false))
    {
        state.SkipWithError("ZELPInit failed after a restart");
        return false;
    }
    return true;
}

void BM_PlugWhileSearching(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    NodeWatcher watcher;
    zelpvdev::VirtualPort port(0, nullptr, false);
    std::mt19937 rng = MakeRng();
    if (!StartLibrary(false))
    {
        StopLibrary();
        state.SkipWithError("ZELPInit failed");
        return;
    }
    const ReportLog& log = ReportLog::Get();
    std::vector<double> us;
    std::int64_t missed = 0;
    for (auto _ : state)
    {
        // A random phase of the search: a pass and its pause take about 1 s.
        std::this_thread::sleep_for(milliseconds(RandomMs(rng, 300, 2500)));
        const std::size_t before = log.Count();
        const auto appeared = PlugAndTime(port, watcher);
        if (!TimeTrueThenUnplug(state, port, before, appeared, &us, &missed))
            break;
    }
    StopLibrary();
    state.counters["missed"] = static_cast<double>(missed);
    ReportSamples(state, "presence/plug_while_searching/node_to_true", us, 1000.0, "_ms");
}

// Waits until a search pass after `passes` has ended with `result`.
bool WaitForPass(int passes, int result, milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
    {
        ZELP_SEARCH_STATUS status{};
        ZELPGetSearchStatus(&status);
        if (status.nPasses > passes && status.nResult == result)
            return true;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return false;
}

void BM_MadeAccessible(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    zelpvdev::VirtualPort port(0, nullptr, false);
    port.setNodeMode(0);
    // The library's threads inherit the drop from the thread that starts it.
    zelpvdev::WithoutCapabilities dropped;
    if (!dropped.ok() || !StartLibrary(false))
    {
        StopLibrary();
        state.SkipWithError("could not start the library without capabilities");
        return;
    }
    const ReportLog& log = ReportLog::Get();
    std::vector<double> us;
    std::int64_t missed = 0;
    for (auto _ : state)
    {
        ZELP_SEARCH_STATUS status{};
        ZELPGetSearchStatus(&status);
        port.plug();
        if (!WaitForPass(status.nPasses, ZELP_SEARCH_NO_ACCESS, milliseconds(10000)))
        {
            state.SkipWithError("the search never met the node it may not open");
            break;
        }
        const std::size_t before = log.Count();
        const auto changed = Clock::now();
        chmod(port.slavePath().c_str(), 0600);
        utimensat(AT_FDCWD, port.path().c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        if (!TimeTrueThenUnplug(state, port, before, changed, &us, &missed))
            break;
    }
    StopLibrary();
    state.counters["missed"] = static_cast<double>(missed);
    ReportSamples(state, "presence/made_accessible/change_to_true", us, 1000.0, "_ms");
}

const int kReplugGapsMs[] = {100, 300, 700};

} // namespace

void RegisterPresence()
{
    const auto ms = benchmark::kMillisecond;
    RegisterTimed("unplug/detection", BM_UnplugDetection, g_settings.unplugCycles, ms);
    for (int gap : kReplugGapsMs)
    {
        RegisterTimed(
            "presence/replug_gap:" + std::to_string(gap) + "ms",
            [gap](benchmark::State& s) { RunReplug(s, gap); }, g_settings.presenceCycles, ms);
    }
    RegisterTimed("presence/plug_while_searching", BM_PlugWhileSearching, g_settings.presenceCycles,
                  ms);
    RegisterTimed("presence/made_accessible", BM_MadeAccessible, g_settings.presenceCycles, ms);
}

} // namespace bench
