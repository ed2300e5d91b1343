// Plug-cycle soak on the virtual device: loads the library with dlopen as an
// application does and runs plug/unplug cycles of a virtual device (on
// another node now and then) while application threads call every device
// function in a loop and one thread restarts the library (ZELPInit /
// ZELPConnect / ZELPFree).
//
//   zelp-ns zelp_soak [--cycles N] [--seconds S] [--threads T] [--seed X]
//                     [--checkpoint-every K] [--margin-ms M] [--lenient]
//                     [--library PATH] [--figures FILE]
//
// It ends after N cycles or S seconds, whichever comes first, prints one
// progress line per checkpoint and a table at the end; with --figures it also
// writes the table's figures and every latency measured to FILE, so that
// tests/soak/parallel_soak.py can merge the figures of soaks run side by
// side.  Exit status 0 when every check held, 1 when one failed, 77 when no
// private /dev is available (nothing was run).
//
// Sessions.  The restart thread is the only caller of ZELPInit, ZELPConnect
// and ZELPFree.  A session is the time from its ZELPInit(callback) to its next
// ZELPFree; only then is the soak's callback installed.  Between sessions the
// restart thread runs ZELPConnect, ZELPInit with another callback or with
// none, and ZELPFree.
//
// Checks:
//  - connections: every true report comes in a session while the device is
//    plugged and after it answered an identity request of that plug; reports
//    alternate true/false within a session.  A plug-in is "seen" when the
//    device is plugged while a session runs (plugged during a session, or a
//    session started while plugged).  Each seen plug-in gets exactly one true
//    report: true reports = plug-ins seen.  With --lenient (the rules of the
//    listing-only design, for older builds), a session started while the
//    presence monitor of the previous one was still finishing a check may
//    have its first connection ended by that check and made again: those
//    re-connections are counted apart and must each follow a session start
//    by at most one monitor check (4.5 s);
//  - every plug-in seen is reported within 10 s of the later of plug and
//    session start;
//  - disconnection: every unplug of a connected device whose session lasts
//    is reported false within the margin plus 300 ms (the port hangs up at
//    once), plus 2.7 s with --lenient (the listing design's bound);
//  - data: every successful call returned data that the device sent, and a
//    reply to an earlier request fails the run too (with --lenient it is
//    counted as a late reply);
//  - no hang: a watchdog fails the run when a call exceeds its time-out plus
//    the margin;
//  - resources: at every checkpoint (library stopped, device unplugged) the
//    open descriptors and threads are back to their values after dlopen, and
//    after dlclose back to their values before it; the floor of resident
//    memory does not rise by more than 2 MiB from the second checkpoint on.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "soak_support.h"
#include "zelpvdev/port.h"

#ifndef ZELP_SOAK_LIBRARY
#error "ZELP_SOAK_LIBRARY must name the built library"
#endif

namespace
{

using namespace soak;
using std::chrono::milliseconds;

// --- options -----------------------------------------------------------------

struct Options : soak::CommonOptions
{
    double seconds = 0; // 0: no limit
    std::string figures;
    Options()
    {
        cycles = 20;
        threads = 4;
        checkpointEvery = 10;
        marginMs = 2500;
        library = ZELP_SOAK_LIBRARY;
    }
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    const bool ok = soak::ParseCommonOptions(argc, argv, o,
                                             [&o](const std::string& name, const char* value)
                                             {
                                                 if (name == "--seconds")
                                                     o.seconds = std::strtod(value, nullptr);
                                                 else if (name == "--figures")
                                                     o.figures = value;
                                                 else
                                                     return false;
                                                 return true;
                                             });
    if (!ok)
        fprintf(stderr, "usage: zelp_soak [--cycles N] [--seconds S] [--threads T] [--seed X]\n"
                        "                 [--checkpoint-every K] [--margin-ms M] [--lenient]\n"
                        "                 [--library PATH] [--figures FILE]\n");
    return ok;
}

// --- plug state and sessions --------------------------------------------------

// The device side: plug state and what the device answered.
struct Plug
{
    std::mutex mutex;
    std::condition_variable changed;
    bool plugged = false;
    int node = -1;
    long generation = 0;           // count of plug-ins
    bool identityAnswered = false; // the current plug answered an identity request
    long identityGeneration = -1;  // the plug that answered the last identity request
    Clock::time_point pluggedAt;
    Clock::time_point unpluggedAt;
};
Plug g_plug;

// Sessions and reports.
struct Session
{
    std::mutex mutex;
    std::condition_variable changed;
    bool active = false;
    // ZELPFree of this session is under way: its connection's false report
    // may still come (it does when it fires before ZELPFree has removed the
    // callback), and is no connection ended with the device plugged.
    bool ending = false;
    long id = 0;
    Clock::time_point startedAt;
    bool connected = false; // last report of this session was true
    long reports = 0;       // reports in this session
    long trueReports = 0;
    long reconnectsAfterRestart = 0;
    long plugInsSeen = 0;
    long seenGeneration = -1; // plug generation already counted as seen
    long connectedGeneration = -1;
    long forgivenGeneration = -1; // seen, but unplugged before this session connected
    Clock::time_point lastFalseAt;
};
Session g_session;

// Call when both a session runs and the device is plugged: counts a plug-in
// as seen once per plug generation and session.  Called with both locks held.
void NoteSeenLocked()
{
    if (g_session.active && g_plug.plugged && g_session.seenGeneration != g_plug.generation)
    {
        g_session.seenGeneration = g_plug.generation;
        ++g_session.plugInsSeen;
    }
}

// How long after a session start a monitor check of the previous session may
// still end the new connection: the rest of one check (three listings, three
// 500 ms pauses) after its 1200 ms pause, with room for slow listings.  0
// unless --lenient: no check of an earlier session ends a later connection.
double g_restartCheckMs = 4500;

// How long after an unplug a true report for that plug may still come (its
// identity was read just before); the margin.
double g_lateReportMs = 2500;

// Counts of every session, summed at each session end.
struct Totals
{
    long trueReports = 0;
    long reconnects = 0;
    long plugInsSeen = 0;
    long sessions = 0;
    std::vector<double> connectMs;
    std::vector<double> disconnectMs;
    long disconnectsCut = 0;   // unplug followed by a session end before the report
    long goneBeforeReport = 0; // plug-in seen by a new session, unplugged before it connected
};
Totals g_totals;
std::mutex g_totalsMutex;

// The soak's connection callback.
void OnConnection(bool connected)
{
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> plugLock(g_plug.mutex);
    std::lock_guard<std::mutex> lock(g_session.mutex);
    if (!g_session.active)
    {
        // Only a report racing ZELPFree can come here; it does not count.
        return;
    }
    ++g_session.reports;
    (connected ? g_counters.trueReports : g_counters.falseReports)++;
    if (connected == g_session.connected)
    {
        Fail("session %ld: two %s reports in a row", g_session.id, connected ? "true" : "false");
    }
    if (connected)
    {
        ++g_session.trueReports;
        // The plug this connection belongs to: the current one, or one whose
        // identity was read just before it was unplugged (the report can
        // come a moment after the unplug; a false follows at once).
        const bool current = g_plug.plugged && g_plug.identityAnswered;
        const long gen = g_plug.identityGeneration;
        const bool justGone = !current && gen != -1 &&
                              (gen == g_plug.generation || gen == g_plug.generation - 1) &&
                              (gen < g_plug.generation || !g_plug.plugged) &&
                              Ms(now - g_plug.unpluggedAt) <= g_lateReportMs;
        const long generation = current ? g_plug.generation : gen;
        if (!current && !justGone)
        {
            Fail("session %ld: true report while the device is %s", g_session.id,
                 g_plug.plugged ? "plugged but has answered no identity request" : "unplugged");
        }
        else if (g_session.connectedGeneration == generation)
        {
            // A second connection to the same plug: only allowed when the
            // first was ended by a monitor check begun before this session.
            ++g_session.reconnectsAfterRestart;
            if (Ms(g_session.lastFalseAt - g_session.startedAt) > g_restartCheckMs)
            {
                Fail("session %ld: connection ended and made again %.0f ms after the session "
                     "start with the device plugged",
                     g_session.id, Ms(g_session.lastFalseAt - g_session.startedAt));
            }
        }
        if (generation == g_session.forgivenGeneration)
        {
            // Reported after all: it counts again.
            ++g_session.plugInsSeen;
            g_session.forgivenGeneration = -1;
            std::lock_guard<std::mutex> totals(g_totalsMutex);
            g_totals.goneBeforeReport--;
        }
        g_session.connectedGeneration = generation;
    }
    else
    {
        g_session.lastFalseAt = now;
        // With the device still plugged, only ZELPFree or a monitor check
        // begun before this session may end the connection.
        if (!g_session.ending && g_plug.plugged &&
            g_session.connectedGeneration == g_plug.generation &&
            Ms(now - g_session.startedAt) > g_restartCheckMs)
        {
            Fail("session %ld: connection ended %.0f ms after the session start with the device "
                 "plugged",
                 g_session.id, Ms(now - g_session.startedAt));
        }
    }
    g_session.connected = connected;
    g_session.changed.notify_all();
}

// --- restart thread ----------------------------------------------------------

void ForeignCallback(bool /*connected*/) {}

void StartSession(const Api& api, CallSlot& slot, int marginMs)
{
    {
        std::lock_guard<std::mutex> plugLock(g_plug.mutex);
        std::lock_guard<std::mutex> lock(g_session.mutex);
        g_session.active = true;
        g_session.ending = false;
        ++g_session.id;
        g_session.startedAt = Clock::now();
        g_session.connected = false;
        g_session.reports = 0;
        g_session.trueReports = 0;
        g_session.reconnectsAfterRestart = 0;
        g_session.plugInsSeen = 0;
        g_session.seenGeneration = -1;
        g_session.connectedGeneration = -1;
        g_session.forgivenGeneration = -1;
        NoteSeenLocked();
    }
    const bool ok =
        Timed(slot, "ZELPInit", 2000 + marginMs, [&] { return api.Init(OnConnection); });
    if (!ok)
        Fail("ZELPInit returned false");
    g_session.changed.notify_all();
}

void EndSession(const Api& api, CallSlot& slot, int marginMs)
{
    {
        std::lock_guard<std::mutex> lock(g_session.mutex);
        g_session.ending = true;
    }
    Timed(slot, "ZELPFree", kFreeLimitMs + marginMs,
          [&]
          {
              api.Free();
              return 0;
          });
    std::lock_guard<std::mutex> plugLock(g_plug.mutex);
    std::lock_guard<std::mutex> lock(g_session.mutex);
    if (!g_session.active)
        return;
    g_session.active = false;
    std::lock_guard<std::mutex> totals(g_totalsMutex);
    g_totals.trueReports += g_session.trueReports;
    g_totals.reconnects += g_session.reconnectsAfterRestart;
    g_totals.plugInsSeen += g_session.plugInsSeen;
    g_totals.sessions++;
    // A plug-in seen in this session but not yet reported when it ended.
    if (g_session.plugInsSeen + g_session.reconnectsAfterRestart != g_session.trueReports)
    {
        const bool lastUnreported = g_session.connectedGeneration != g_session.seenGeneration;
        if (!(lastUnreported && g_session.plugInsSeen + g_session.reconnectsAfterRestart ==
                                    g_session.trueReports + 1))
            Fail("session %ld: %ld true reports for %ld plug-ins seen and %ld re-connections",
                 g_session.id, g_session.trueReports, g_session.plugInsSeen,
                 g_session.reconnectsAfterRestart);
        else
            g_totals.plugInsSeen--; // the session ended before it could report it
    }
    g_session.changed.notify_all();
}

void RestartThread(const Api& api, CallSlot& slot, unsigned seed, int marginMs)
{
    std::mt19937 rng(seed);
    while (PausePoint())
    {
        // Let the current session run for a while: from part of a plug
        // cycle to several (a cycle takes about a second), so that restarts
        // come between checkpoints too.
        const int runMs = 500 + static_cast<int>(rng() % 4000);
        {
            std::unique_lock<std::mutex> lock(g_pause.mutex);
            g_pause.changed.wait_for(lock, milliseconds(runMs),
                                     [] { return g_pause.requested || g_pause.stop; });
            if (g_pause.requested || g_pause.stop)
                continue;
        }
        EndSession(api, slot, marginMs);
        g_counters.restarts++;
        switch (rng() % 3)
        {
        case 0:
        {
            const int r = Timed(slot, "ZELPConnect", 1500 + 3000 + marginMs,
                                [&] { return api.Connect(-1, 1500); });
            (r == 1 ? g_counters.connectOk : g_counters.connectTimedOut)++;
            if (r != 0 && r != 1)
                Fail("ZELPConnect returned %d", r);
            break;
        }
        case 1:
            Timed(slot, "ZELPInit", 2000 + marginMs, [&] { return api.Init(ForeignCallback); });
            std::this_thread::sleep_for(milliseconds(rng() % 500));
            break;
        default:
            Timed(slot, "ZELPInit", 2000 + marginMs, [&] { return api.Init(nullptr); });
            break;
        }
        Timed(slot, "ZELPFree", kFreeLimitMs + marginMs,
              [&]
              {
                  api.Free();
                  return 0;
              });
        StartSession(api, slot, marginMs);
    }
}

// The figures of the closing table, for parallel_soak.py (see WriteSamples).
void WriteFigures(FILE* out, const Options& opt, long cycles, double seconds, double unplugBoundMs,
                  const Resources& resources)
{
    fprintf(out, "zelp_soak_figures 1\n");
    fprintf(out, "cycles %ld\nseconds %.1f\nthreads %d\nseed %u\nstrict %d\n", cycles, seconds,
            opt.threads, opt.seed, opt.strict ? 1 : 0);
    fprintf(out, "true_reports %ld\nplug_ins_seen %ld\nreconnects %ld\ngone_before_report %ld\n",
            g_totals.trueReports, g_totals.plugInsSeen, g_totals.reconnects,
            g_totals.goneBeforeReport);
    fprintf(out, "sessions %ld\nrestarts %ld\nconnect_ok %ld\nconnect_timed_out %ld\n",
            g_totals.sessions, g_counters.restarts.load(), g_counters.connectOk.load(),
            g_counters.connectTimedOut.load());
    fprintf(out, "disconnects_cut %ld\nunplug_bound_ms %.0f\n", g_totals.disconnectsCut,
            unplugBoundMs);
    fprintf(out, "calls %ld\nsuccesses %ld\nlate_replies %ld\ngarbage %ld\n",
            g_counters.calls.load(), g_counters.successes.load(), g_counters.lateReplies.load(),
            g_counters.garbage.load());
    fprintf(out, "max_call_ms %.1f\nmax_lifecycle_ms %.1f\nwatchdog_ms %d\n",
            g_counters.maxCallMs.load(), g_counters.maxLifecycleMs.load(),
            kDeviceCallLimitMs + opt.marginMs);
    resources.Write(out);
    WriteSamples(out, "connect_ms", g_totals.connectMs);
    WriteSamples(out, "disconnect_ms", g_totals.disconnectMs);
    fprintf(out, "result %s\n", g_failed ? "failed" : "passed");
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!ParseOptions(argc, argv, opt))
        return 2;
    g_lateReportMs = opt.marginMs;
    if (opt.strict)
    {
        g_restartCheckMs = 0;
        g_lateRepliesFail = true;
    }
    const double unplugBoundMs = (opt.strict ? 300.0 : 2700.0) + opt.marginMs;
    if (!zelpvdev::privateDevAvailable())
    {
        printf("soak: SKIPPED: no private /dev (run it through tools/vdev/zelp-ns)\n");
        return 77;
    }
    // Opened before the figures of the leak table are taken, so that it is
    // in all of them.
    FILE* figures = nullptr;
    if (!opt.figures.empty() && (figures = fopen(opt.figures.c_str(), "we")) == nullptr)
    {
        fprintf(stderr, "soak: %s: %s\n", opt.figures.c_str(), strerror(errno));
        return 2;
    }
    const auto runStart = Clock::now();
    Resources resources;
    Api api;
    if (!Begin(opt.library, api, resources))
        return 1;

    // The device: one emulated device moved between nodes.
    auto device = MakeDevice(
        []
        {
            std::lock_guard<std::mutex> lock(g_plug.mutex);
            g_plug.identityAnswered = true;
            g_plug.identityGeneration = g_plug.generation;
        });
    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> ports;
    for (int node = 0; node < 4; ++node)
        ports.push_back(std::make_unique<zelpvdev::VirtualPort>(node, device, false));

    Watchdog watchdog(static_cast<size_t>(opt.threads) + 2);
    watchdog.Start();

    // Baseline: library loaded and idle, ports made but unplugged, no thread
    // of ours running but the watchdog.
    resources.SetBaseline();
    CallSlot& mainSlot = watchdog.Slot(static_cast<size_t>(opt.threads) + 1);

    std::mt19937 rng(opt.seed);
    std::vector<std::thread> workers;
    auto startWorkers = [&]
    {
        StartSession(api, mainSlot, opt.marginMs);
        StartApplicationThreads(workers, api, watchdog, opt.threads, opt.seed, opt.marginMs);
        workers.emplace_back(RestartThread, std::cref(api),
                             std::ref(watchdog.Slot(static_cast<size_t>(opt.threads))),
                             opt.seed * 77u, opt.marginMs);
    };
    // Stops and joins every worker, then ends the session.
    auto stopWorkers = [&]
    {
        JoinWorkers(workers);
        EndSession(api, mainSlot, opt.marginMs);
    };
    auto checkpoint = [&](long cycle)
    {
        device->clearLog();
        resources.Take(cycle, opt.cycles, runStart);
    };

    startWorkers();
    long cycle = 0;
    for (; cycle < opt.cycles && !g_failed; ++cycle)
    {
        if (opt.seconds > 0 && Ms(Clock::now() - runStart) > opt.seconds * 1000)
            break;
        const int node = (cycle % 4 == 3) ? 1 + static_cast<int>((cycle / 4) % 3) : 0;

        // Plug in, wait for the connection of the session that runs.
        {
            std::lock_guard<std::mutex> plugLock(g_plug.mutex);
            g_plug.identityAnswered = false;
            ports[static_cast<size_t>(node)]->plug();
            std::lock_guard<std::mutex> lock(g_session.mutex);
            g_plug.plugged = true;
            g_plug.node = node;
            ++g_plug.generation;
            g_plug.pluggedAt = Clock::now();
            NoteSeenLocked();
        }
        {
            // g_plug.generation is written only by this thread.
            const long generation = g_plug.generation;
            std::unique_lock<std::mutex> lock(g_session.mutex);
            const bool connected =
                g_session.changed.wait_for(lock, std::chrono::seconds(10 + opt.marginMs / 1000),
                                           [&] {
                                               return g_session.active && g_session.connected &&
                                                      g_session.connectedGeneration == generation;
                                           });
            if (!connected)
                Fail("cycle %ld: plug-in on node %d not reported within %d s", cycle, node,
                     10 + opt.marginMs / 1000);
            else
            {
                std::lock_guard<std::mutex> totals(g_totalsMutex);
                g_totals.connectMs.push_back(
                    Ms(Clock::now() - std::max(g_plug.pluggedAt, g_session.startedAt)));
            }
        }

        // Connected for a while, under the application threads' load.
        std::this_thread::sleep_for(milliseconds(200 + rng() % 1000));

        // Unplug, wait for the disconnection.
        long sessionAtUnplug;
        {
            std::lock_guard<std::mutex> plugLock(g_plug.mutex);
            std::lock_guard<std::mutex> lock(g_session.mutex);
            g_plug.plugged = false;
            g_plug.unpluggedAt = Clock::now();
            sessionAtUnplug = g_session.connected ? g_session.id : -1;
            // A session started while plugged that has not connected yet
            // need not report a plug-in that is gone.
            if (g_session.active && g_session.seenGeneration == g_plug.generation &&
                g_session.connectedGeneration != g_plug.generation)
            {
                --g_session.plugInsSeen;
                g_session.forgivenGeneration = g_plug.generation;
                std::lock_guard<std::mutex> totals(g_totalsMutex);
                g_totals.goneBeforeReport++;
            }
        }
        ports[static_cast<size_t>(node)]->unplug();
        // The emulator records every request and answer: drop them each
        // cycle, so that the record never grows large enough to leave its
        // mark on resident memory.
        device->clearLog();
        {
            const double boundMs = unplugBoundMs;
            std::unique_lock<std::mutex> lock(g_session.mutex);
            g_session.changed.wait_for(
                lock, milliseconds(static_cast<long>(boundMs) + 4000),
                [&] { return g_session.id != sessionAtUnplug || !g_session.connected; });
            if (sessionAtUnplug == -1)
            {
                // Not connected at the unplug (a restart was under way).
            }
            else if (g_session.id != sessionAtUnplug)
            {
                std::lock_guard<std::mutex> totals(g_totalsMutex);
                g_totals.disconnectsCut++;
            }
            else if (g_session.connected)
                Fail("cycle %ld: unplug not reported", cycle);
            else
            {
                const double ms = Ms(g_session.lastFalseAt - g_plug.unpluggedAt);
                std::lock_guard<std::mutex> totals(g_totalsMutex);
                g_totals.disconnectMs.push_back(ms);
                if (ms > boundMs)
                    Fail("cycle %ld: unplug reported after %.0f ms (bound %.0f ms)", cycle, ms,
                         boundMs);
            }
        }

        if ((cycle + 1) % opt.checkpointEvery == 0 && cycle + 1 < opt.cycles)
        {
            stopWorkers();
            checkpoint(cycle + 1);
            startWorkers();
        }
    }
    stopWorkers();
    checkpoint(cycle);
    watchdog.Stop();
    ports.clear();
    device.reset();

    // Unload: the presence monitor ends, nothing of the library is left.
    dlclose(api.handle);
    resources.AfterUnload();
    resources.CheckGrowth();

    const double seconds = Ms(Clock::now() - runStart) / 1000.0;
    printf(
        "\nzelp soak: %ld cycles in %.0f s (%.1f s per cycle), %d application threads, seed %u%s\n",
        cycle, seconds, cycle > 0 ? seconds / static_cast<double>(cycle) : 0.0, opt.threads,
        opt.seed, opt.strict ? "" : ", lenient");
    printf("  %-44s %s\n", "check", "result");
    if (opt.strict)
        printf("  %-44s %ld = %ld  %s\n", "true reports = plug-ins seen", g_totals.trueReports,
               g_totals.plugInsSeen, g_totals.trueReports == g_totals.plugInsSeen ? "ok" : "FAIL");
    else
        printf("  %-44s %ld = %ld + %ld  %s\n", "true reports = plug-ins seen + re-connections",
               g_totals.trueReports, g_totals.plugInsSeen, g_totals.reconnects,
               g_totals.trueReports == g_totals.plugInsSeen + g_totals.reconnects ? "ok" : "FAIL");
    printf("  %-44s %ld (restarts while it was not yet connected)\n",
           "plug-ins gone before a new session reported", g_totals.goneBeforeReport);
    printf("  %-44s %ld (%ld restarts, ZELPConnect %ld ok / %ld timed out)\n", "sessions",
           g_totals.sessions, g_counters.restarts.load(), g_counters.connectOk.load(),
           g_counters.connectTimedOut.load());
    PrintDistribution("plug-in to true report", g_totals.connectMs,
                      "from the later of plug and session start");
    PrintDistribution("unplug to false report", g_totals.disconnectMs,
                      "bound " + std::to_string(static_cast<int>(unplugBoundMs)) + " ms, " +
                          std::to_string(g_totals.disconnectsCut) + " cut by a restart");
    PrintCalls(opt.marginMs);
    resources.Print();
    PrintResult();
    if (figures != nullptr)
    {
        WriteFigures(figures, opt, cycle, seconds, unplugBoundMs, resources);
        if (fclose(figures) != 0)
        {
            fprintf(stderr, "soak: %s: %s\n", opt.figures.c_str(), strerror(errno));
            return 1;
        }
    }
    return g_failed ? 1 : 0;
}
