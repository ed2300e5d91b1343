// Unplug-cycle soak of zelpd, the daemon: it serves a virtual device at
// /dev/ttyACM0 to a crowd of clients that join and leave all along while the
// device is unplugged and plugged in again.
//
//   zelp-ns zelpd_soak [--cycles N] [--watchers W] [--busy B] [--interval MS]
//                      [--seed X] [--checkpoint-every K] [--margin-ms M]
//                      [--zelpd PATH]
//
// The crowd: W watchers at a time (most of them with readings), one of them
// replaced now and then, at any moment, the device's transitions included;
// passing clients that ask for info or a reading and leave with the reply
// (some leave before it); and B busy readers that keep the device busy with
// reading requests, so that the interval's readings and everybody's requests
// compete for it.
//
// Checks:
//  - DEVICE events: a watcher's events alternate from its first state on;
//    every watcher there from before an unplug (or plug-in) to after it
//    gets exactly one DEVICE false (true) for it, within 300 ms plus the
//    margin (true: 10 s plus the margin); one that joined while the state
//    stood still was told that state;
//  - readings: every watcher's READING events come in order (the device
//    numbers its readings), only while connected, never to a watcher without
//    readings; every watcher there for a whole connection got the same
//    readings in it, at least one;
//  - no client starves: every request is answered within 2 s plus the
//    margin;
//  - resources: at every checkpoint (device plugged, the crowd quiet) the
//    daemon has its baseline descriptors (connected, taken at the first
//    checkpoint less one per client) plus one per
//    client, and its baseline threads; the floor of its resident memory
//    rises by 2 MiB at most (not under a sanitizer); at the end, with every client gone, its
//    descriptors and threads are back at the baseline, and SIGTERM ends it
//    with status 0 (under AddressSanitizer that includes the leak check);
//  - no hang: a watchdog fails the run when a phase outlasts its bound.
// It prints one progress line per checkpoint and a table at the end.  Exit
// status 0 when every check held, 1 when one failed, 77 when no private /dev
// is available (nothing was run).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "soak_support.h"
#include "zelpvdev/port.h"

#ifndef ZELPD_PATH
#error "ZELPD_PATH must name the built zelpd"
#endif

namespace
{

// A sanitizer's allocator keeps freed memory for a while: under one, the
// daemon's resident memory says nothing about leaks (its leak check, in
// the exit status, does).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kCheckResidentMemory = false;
#else
constexpr bool kCheckResidentMemory = true;
#endif

using soak::Fail;
using soak::Ms;
using zelpd_test::Client;
using zelpd_test::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Options
{
    long cycles = 20;
    int watchers = 50;
    int busy = 2;
    int intervalMs = 50;
    unsigned seed = 1;
    long checkpointEvery = 10;
    int marginMs = 2000 * ZELP_TEST_TIME_FACTOR;
    std::string zelpd = ZELPD_PATH;
};

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        const long n = std::strtol(value, nullptr, 10);
        if (name == "--cycles")
            o.cycles = n;
        else if (name == "--watchers")
            o.watchers = static_cast<int>(n);
        else if (name == "--busy")
            o.busy = static_cast<int>(n);
        else if (name == "--interval")
            o.intervalMs = static_cast<int>(n);
        else if (name == "--seed")
            o.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 0));
        else if (name == "--checkpoint-every")
            o.checkpointEvery = n;
        else if (name == "--margin-ms")
            o.marginMs = static_cast<int>(n);
        else if (name == "--zelpd")
            o.zelpd = value;
        else
            return false;
    }
    return argc % 2 == 1 && o.cycles > 0 && o.watchers > 0 && o.busy >= 0 && o.intervalMs >= 20 &&
           o.checkpointEvery > 0;
}

// --- the crowd -----------------------------------------------------------------

enum class Kind
{
    Watcher,
    Passing, // one request, then leaves
    Busy,    // keeps reading requests under way
};

struct Peer
{
    Kind kind = Kind::Watcher;
    long number = 0; // for messages
    std::unique_ptr<Client> client;
    bool greeted = false;
    bool done = false; // to be closed

    // A watcher's view of the connection.
    bool readings = false;
    bool awaitingInitial = false;
    bool confirmed = false;         // has its first state
    bool watchSentStable = false;   // the watch went out while the state stood still
    long watchEpoch = 0;            // the transition count then
    bool confirmedAtSettle = false; // had its state at the last settled point
    std::optional<bool> state;
    int eventsSinceSettle = 0;
    Clock::time_point lastEventAt;
    bool wholePeriod = false; // saw this connection's true as an event
    long period = -1;
    std::vector<int> periodReadings;
    std::optional<int> lastReading;
    double lastT = 0;

    // Requests under way: id -> when sent.
    std::map<long, Clock::time_point> pending;
    long nextId = 1;
    Clock::time_point nextSendAt; // busy readers: after an error, a short pause
};

// The device numbers its readings with 16 bits (zelpd_test::CountReadings):
// `b` comes after `a` when it is ahead by less than half the range.
bool After(int a, int b)
{
    const int ahead = (b - a + 65536) % 65536;
    return ahead > 0 && ahead < 32768;
}

struct Figures
{
    long watchersJoined = 0;
    long passing = 0;
    long leftWithRequest = 0;
    long busyReads = 0;
    long busyErrors = 0;
    long falseEvents = 0;
    long trueEvents = 0;
    long readings = 0;
    long wholePeriods = 0;
    long minPeriodReadings = -1;
    std::vector<double> unplugMs; // unplug to the last watcher's DEVICE false
    std::vector<double> plugMs;   // plug-in to the last watcher's DEVICE true
    std::vector<double> fanOutMs; // a READING's "t" to a watcher holding it
    std::vector<double> replyMs;  // request to reply
};

class Soak
{
  public:
    Soak(const Options& opt, const std::string& socket, zelpvdev::VirtualPort& port)
        : opt_(opt), socket_(socket), port_(port), rng_(opt.seed)
    {
    }

    // Runs the cycles; the clients are all gone at the end.
    void Run(zelpd_test::Daemon& daemon, soak::Watchdog& watchdog);
    const Figures& figures() const { return figures_; }
    const std::vector<soak::Checkpoint>& checkpoints() const { return checkpoints_; }
    int baselineFds() const { return baselineFds_; }
    int baselineThreads() const { return baselineThreads_; }
    int endFds() const { return endFds_; }
    int endThreads() const { return endThreads_; }
    double cpuSeconds() const { return cpuSeconds_; }
    long cyclesDone() const { return cycle_; }

  private:
    // A new client of `kind`, connected; null (a failure) when it cannot be.
    std::unique_ptr<Peer> NewPeer(Kind kind, const char* what);
    void AddWatcher();
    void AddPassing();
    void AddBusy();
    void Send(Peer& peer, const json& request);
    void SendRead(Peer& peer);
    void Churn();
    void Handle(Peer& peer, const json& line);
    void HandleDevice(Peer& peer, bool connected);
    void HandleReading(Peer& peer, const json& line);
    void HandleReply(Peer& peer, const json& line);
    // Serves the crowd until `until` or `done()`; true when done() held.
    bool Serve(Clock::time_point until, const std::function<bool()>& done, bool churn = true);
    bool Settled(bool state) const;
    void Transition(bool plug);
    void Checkpoint(zelpd_test::Daemon& daemon);
    bool WaitDaemon(zelpd_test::Daemon& daemon, int fds, int threads, int& gotFds, int& gotThreads);
    size_t Count(Kind kind) const;

    const Options& opt_;
    const std::string socket_;
    zelpvdev::VirtualPort& port_;
    std::mt19937 rng_;
    std::vector<std::unique_ptr<Peer>> peers_;
    long peerNumber_ = 0;
    bool stable_ = false; // the device state stands still (all watchers told)
    bool stableState_ = true;
    long epoch_ = 0; // transitions begun
    long plugs_ = 0; // connections made: the period number
    long cycle_ = 0;
    bool quiet_ = false; // checkpoint: no new requests, no churn
    Clock::time_point nextChurn_;
    std::map<long, std::vector<std::vector<int>>> periods_;
    Figures figures_;
    std::vector<soak::Checkpoint> checkpoints_;
    int baselineFds_ = 0;
    int baselineThreads_ = 0;
    bool baselineTaken_ = false;
    int endFds_ = 0;
    int endThreads_ = 0;
    double cpuSeconds_ = 0;
};

size_t Soak::Count(Kind kind) const
{
    return static_cast<size_t>(std::count_if(peers_.begin(), peers_.end(),
                                             [kind](const auto& p) { return p->kind == kind; }));
}

void Soak::Send(Peer& peer, const json& request)
{
    if (!peer.client->SendLine(request))
    {
        Fail("client %ld: the daemon closed its connection", peer.number);
        peer.done = true;
    }
}

std::unique_ptr<Peer> Soak::NewPeer(Kind kind, const char* what)
{
    auto peer = std::make_unique<Peer>();
    peer->kind = kind;
    peer->number = ++peerNumber_;
    peer->client = std::make_unique<Client>(socket_);
    if (!peer->client->connected())
    {
        Fail("%s %ld could not connect", what, peer->number);
        return nullptr;
    }
    return peer;
}

void Soak::AddWatcher()
{
    auto peer = NewPeer(Kind::Watcher, "watcher");
    if (!peer)
        return;
    peer->readings = rng_() % 5 != 0;
    peer->watchSentStable = stable_;
    peer->watchEpoch = epoch_;
    Send(*peer, {{"cmd", "watch"}, {"readings", peer->readings}, {"id", "watch"}});
    ++figures_.watchersJoined;
    peers_.push_back(std::move(peer));
}

void Soak::AddPassing()
{
    auto peer = NewPeer(Kind::Passing, "client");
    if (!peer)
        return;
    const long id = peer->nextId++;
    Send(*peer, {{"cmd", rng_() % 2 == 0 ? "info" : "read"}, {"id", id}});
    ++figures_.passing;
    if (rng_() % 10 == 0)
    {
        ++figures_.leftWithRequest; // leaves with its request under way
        return;
    }
    peer->pending[id] = Clock::now();
    peers_.push_back(std::move(peer));
}

void Soak::AddBusy()
{
    auto peer = NewPeer(Kind::Busy, "busy reader");
    if (!peer)
        return;
    for (int i = 0; i < 2; ++i)
        SendRead(*peer);
    peers_.push_back(std::move(peer));
}

void Soak::SendRead(Peer& peer)
{
    const long id = peer.nextId++;
    peer.pending[id] = Clock::now();
    Send(peer, {{"cmd", "read"}, {"id", id}});
}

void Soak::Churn()
{
    const unsigned r = rng_() % 100;
    if (r < 30 && Count(Kind::Watcher) > 0)
    {
        // One watcher leaves, another joins.
        std::vector<Peer*> watchers;
        for (auto& p : peers_)
            if (p->kind == Kind::Watcher && !p->done)
                watchers.push_back(p.get());
        if (!watchers.empty())
            watchers[rng_() % watchers.size()]->done = true;
        AddWatcher();
    }
    else if (r < 80)
        AddPassing();
    else if (r < 83 && opt_.busy > 0)
    {
        for (auto& p : peers_)
            if (p->kind == Kind::Busy && !p->done)
            {
                p->done = true;
                break;
            }
        AddBusy();
    }
}

void Soak::HandleDevice(Peer& peer, bool connected)
{
    if (peer.kind != Kind::Watcher)
    {
        Fail("client %ld: a DEVICE event without watching", peer.number);
        return;
    }
    if (peer.awaitingInitial)
    {
        peer.awaitingInitial = false;
        peer.confirmed = true;
        peer.state = connected;
        // The watch went out and its answer came while nothing changed: it
        // must tell the state that stood.
        if (peer.watchSentStable && stable_ && peer.watchEpoch == epoch_ &&
            connected != stableState_)
            Fail("watcher %ld: told %s while the device was %s", peer.number,
                 connected ? "connected" : "disconnected",
                 stableState_ ? "connected" : "disconnected");
        return;
    }
    if (!peer.confirmed)
    {
        Fail("watcher %ld: a DEVICE event before its watch was answered", peer.number);
        return;
    }
    if (*peer.state == connected)
        Fail("watcher %ld: two DEVICE %s in a row", peer.number, connected ? "true" : "false");
    peer.state = connected;
    ++peer.eventsSinceSettle;
    peer.lastEventAt = Clock::now();
    (connected ? figures_.trueEvents : figures_.falseEvents)++;
    if (connected)
    {
        peer.wholePeriod = true;
        peer.period = plugs_;
        peer.periodReadings.clear();
    }
    else if (peer.wholePeriod)
    {
        if (peer.readings)
            periods_[peer.period].push_back(peer.periodReadings);
        peer.wholePeriod = false;
    }
}

void Soak::HandleReading(Peer& peer, const json& line)
{
    if (peer.kind != Kind::Watcher || !peer.readings || !peer.confirmed)
    {
        Fail("client %ld: a READING event it did not ask for", peer.number);
        return;
    }
    if (!*peer.state)
        Fail("watcher %ld: a READING event while disconnected", peer.number);
    const int n = zelpd_test::ReadingNumber(line);
    const double t = line.at("t").get<double>();
    if (peer.lastReading && (!After(*peer.lastReading, n) || t < peer.lastT))
        Fail("watcher %ld: reading %d (t %.6f) after reading %d (t %.6f)", peer.number, n, t,
             *peer.lastReading, peer.lastT);
    peer.lastReading = n;
    peer.lastT = t;
    if (peer.wholePeriod)
        peer.periodReadings.push_back(n);
    ++figures_.readings;
    figures_.fanOutMs.push_back((zelpd_test::MonotonicNow() - t) * 1000);
}

void Soak::HandleReply(Peer& peer, const json& line)
{
    const json& id = line.at("id");
    const auto it = id.is_number_integer() ? peer.pending.find(id.get<long>()) : peer.pending.end();
    if (it == peer.pending.end())
    {
        Fail("client %ld: a reply to no request of its own: %s", peer.number, line.dump().c_str());
        return;
    }
    figures_.replyMs.push_back(Ms(Clock::now() - it->second));
    peer.pending.erase(it);
    const std::string cls = line.value("class", "");
    if (cls == "DEVICE" && line.value("connected", false) && line.value("serial", "").empty())
        Fail("client %ld: info says connected without a serial number", peer.number);
    if (peer.kind == Kind::Passing)
        peer.done = true;
    else if (peer.kind == Kind::Busy)
    {
        if (cls == "READING")
        {
            ++figures_.busyReads;
            if (!quiet_ && !peer.done)
                SendRead(peer);
        }
        else
        {
            // Not connected: ask again a little later.
            ++figures_.busyErrors;
            peer.nextSendAt = Clock::now() + milliseconds(20);
        }
    }
}

void Soak::Handle(Peer& peer, const json& line)
{
    const std::string cls = line.value("class", "");
    if (!peer.greeted)
    {
        peer.greeted = true;
        if (cls != "VERSION" || line.value("proto", 0) != 1)
            Fail("client %ld: greeted with %s", peer.number, line.dump().c_str());
        return;
    }
    const bool hasId = line.contains("id");
    if (cls == "OK" && hasId && line["id"] == "watch" && peer.kind == Kind::Watcher &&
        !peer.confirmed && !peer.awaitingInitial)
        peer.awaitingInitial = true;
    else if (cls == "DEVICE" && !hasId)
        HandleDevice(peer, line.at("connected").get<bool>());
    else if (cls == "READING" && !hasId)
        HandleReading(peer, line);
    else if (hasId && (cls == "DEVICE" || cls == "READING" || cls == "ERROR"))
        HandleReply(peer, line);
    else
        Fail("client %ld: unexpected %s", peer.number, line.dump().c_str());
}

bool Soak::Serve(Clock::time_point until, const std::function<bool()>& done, bool churn)
{
    const milliseconds replyBound(2000 + opt_.marginMs);
    std::vector<pollfd> fds;
    for (;;)
    {
        // Leavers go; the others are read.
        peers_.erase(
            std::remove_if(peers_.begin(), peers_.end(), [](const auto& p) { return p->done; }),
            peers_.end());
        if (done())
            return true;
        const auto now = Clock::now();
        if (now >= until)
            return false;
        if (churn && !quiet_ && now >= nextChurn_)
        {
            Churn();
            nextChurn_ = now + milliseconds(10 + rng_() % 50);
        }
        fds.clear();
        for (auto& p : peers_)
        {
            fds.push_back({p->client->fd(), POLLIN, 0});
            for (const auto& request : p->pending)
                if (now - request.second > replyBound)
                {
                    Fail("client %ld: no reply to request %ld within %lld ms", p->number,
                         request.first, static_cast<long long>(replyBound.count()));
                    return false;
                }
            while (p->kind == Kind::Busy && p->pending.size() < 2 && !quiet_ &&
                   now >= p->nextSendAt && !p->done)
                SendRead(*p);
        }
        const int ready = poll(fds.data(), fds.size(), 5);
        if (ready < 0 && errno != EINTR)
        {
            Fail("poll: %s", strerror(errno));
            return false;
        }
        for (size_t i = 0; i < fds.size(); ++i)
        {
            if (fds[i].revents == 0)
                continue;
            Peer& peer = *peers_[i];
            const bool open = peer.client->Pump();
            auto& lines = peer.client->lines();
            while (!lines.empty())
            {
                json line = std::move(lines.front());
                lines.pop_front();
                Handle(peer, line);
            }
            if (!open && !peer.done)
            {
                Fail("client %ld: the daemon closed its connection", peer.number);
                peer.done = true;
            }
        }
    }
}

bool Soak::Settled(bool state) const
{
    for (const auto& p : peers_)
        if (p->kind == Kind::Watcher && !p->done && (!p->confirmed || *p->state != state))
            return false;
    return true;
}

void Soak::Transition(bool plug)
{
    ++epoch_;
    stable_ = false;
    const milliseconds bound(plug ? 10000 + opt_.marginMs : 300 + opt_.marginMs);
    const auto start = Clock::now();
    if (plug)
    {
        ++plugs_;
        port_.plug();
    }
    else
    {
        port_.unplug();
        // The emulator records every request: drop them, so that the record
        // never grows large.
        port_.device().clearLog();
    }
    if (!Serve(start + bound, [&] { return Settled(plug); }))
    {
        for (const auto& p : peers_)
            if (p->kind == Kind::Watcher && !p->done && (!p->confirmed || *p->state != plug))
            {
                Fail("cycle %ld: watcher %ld not told DEVICE %s within %lld ms", cycle_, p->number,
                     plug ? "true" : "false", static_cast<long long>(bound.count()));
                break;
            }
        return;
    }
    // Every watcher there before the change heard of it exactly once; one
    // that joined on the way, at most once.
    Clock::time_point last = start;
    for (auto& p : peers_)
    {
        if (p->kind != Kind::Watcher)
            continue;
        if (p->eventsSinceSettle > 1 || (p->confirmedAtSettle && p->eventsSinceSettle != 1))
            Fail("cycle %ld: watcher %ld got %d DEVICE events for one %s", cycle_, p->number,
                 p->eventsSinceSettle, plug ? "plug-in" : "unplug");
        if (p->eventsSinceSettle == 1)
            last = std::max(last, p->lastEventAt);
        p->eventsSinceSettle = 0;
        p->confirmedAtSettle = true;
    }
    (plug ? figures_.plugMs : figures_.unplugMs).push_back(Ms(last - start));
    stable_ = true;
    stableState_ = plug;
    if (plug)
        return;
    // Every watcher there for the whole connection got the same readings.
    const auto it = periods_.find(plugs_);
    if (it != periods_.end())
    {
        for (const std::vector<int>& got : it->second)
        {
            if (got.empty())
                Fail("cycle %ld: a watcher got no reading in a whole connection", cycle_);
            else if (got != it->second.front())
                Fail("cycle %ld: watchers there for the whole connection got different "
                     "readings (%zu and %zu)",
                     cycle_, got.size(), it->second.front().size());
            figures_.minPeriodReadings =
                figures_.minPeriodReadings < 0
                    ? static_cast<long>(got.size())
                    : std::min(figures_.minPeriodReadings, static_cast<long>(got.size()));
        }
        figures_.wholePeriods += static_cast<long>(it->second.size());
    }
    periods_.clear();
}

bool Soak::WaitDaemon(zelpd_test::Daemon& daemon, int fds, int threads, int& gotFds,
                      int& gotThreads)
{
    // The daemon closes a leaver's socket when it reads its end: serve the
    // crowd meanwhile.
    const std::string pid = std::to_string(daemon.pid());
    return Serve(
        Clock::now() + milliseconds(10000 + opt_.marginMs),
        [&]
        {
            gotFds = daemon.CountDescriptors();
            gotThreads = soak::CountThreadsOf(pid);
            return gotFds == fds && gotThreads == threads;
        },
        false);
}

void Soak::Checkpoint(zelpd_test::Daemon& daemon)
{
    // Quiet: every request answered, no new ones.
    quiet_ = true;
    Serve(
        Clock::now() + milliseconds(5000 + opt_.marginMs),
        [&]
        {
            return std::all_of(peers_.begin(), peers_.end(),
                               [](const auto& p) { return p->pending.empty(); });
        },
        false);
    const int clients = static_cast<int>(peers_.size());
    if (!baselineTaken_)
    {
        // Baseline: connected, less one descriptor per client.  Taken here,
        // once the first watchers have been told the device is connected:
        // the library opens its connection's own descriptor and starts its
        // monitor a moment after it reports the connection, which can be
        // after the daemon's log line on a busy machine.
        baselineFds_ = daemon.CountDescriptors() - clients;
        baselineThreads_ = soak::CountThreadsOf(std::to_string(daemon.pid()));
        baselineTaken_ = true;
    }
    int fds = 0;
    int threads = 0;
    if (!WaitDaemon(daemon, baselineFds_ + clients, baselineThreads_, fds, threads))
        Fail("checkpoint at cycle %ld: the daemon has %d descriptors (baseline %d + %d clients), "
             "%d threads (baseline %d)",
             cycle_, fds, baselineFds_, clients, threads, baselineThreads_);
    const long rss = soak::ResidentKiBOf(std::to_string(daemon.pid()));
    checkpoints_.push_back({cycle_, fds - clients, threads, rss});
    soak::Say("zelpd soak: cycle %ld/%ld, %zu clients, daemon fds %d (%d + %d clients), threads "
              "%d/%d, RSS %ld KiB, %ld DEVICE false / %ld true, %ld readings%s",
              cycle_, opt_.cycles, peers_.size(), fds, baselineFds_, clients, threads,
              baselineThreads_, rss, figures_.falseEvents, figures_.trueEvents, figures_.readings,
              soak::g_failed ? " (failures so far)" : "");
    quiet_ = false;
}

void Soak::Run(zelpd_test::Daemon& daemon, soak::Watchdog& watchdog)
{
    // Each step (the start, a cycle with its checkpoint, the end) under the
    // watchdog: a blocking call to a daemon that stopped serving ends the run.
    soak::CallSlot& slot = watchdog.Slot(0);
    const auto step = [&](const char* name)
    {
        slot.startedNs = 0;
        slot.name = name;
        slot.limitMs = 60000 + 4 * opt_.marginMs;
        slot.startedNs = soak::NowNs();
    };
    step("the start");
    const double cpuStart = daemon.CpuSeconds();

    for (int i = 0; i < opt_.watchers; ++i)
        AddWatcher();
    for (int i = 0; i < opt_.busy; ++i)
        AddBusy();
    // The daemon logs its connection a moment before its main loop hears of
    // it: a first watcher may be told false, then true.
    if (!Serve(Clock::now() + milliseconds(5000 + opt_.marginMs), [&] { return Settled(true); }))
        Fail("the first watchers were not told the device is connected");
    for (auto& p : peers_)
    {
        p->confirmedAtSettle = p->confirmed;
        p->eventsSinceSettle = 0;
    }
    stable_ = true;
    Checkpoint(daemon);

    std::uniform_int_distribution<int> connectedMs(300, 800);
    std::uniform_int_distribution<int> unpluggedMs(100, 400);
    while (cycle_ < opt_.cycles && !soak::g_failed)
    {
        step("a cycle");
        Serve(Clock::now() + milliseconds(connectedMs(rng_)), [] { return false; });
        Transition(false);
        if (soak::g_failed)
            break;
        Serve(Clock::now() + milliseconds(unpluggedMs(rng_)), [] { return false; });
        Transition(true);
        if (soak::g_failed)
            break;
        ++cycle_;
        if (cycle_ % opt_.checkpointEvery == 0 || cycle_ == opt_.cycles)
            Checkpoint(daemon);
    }
    cpuSeconds_ = daemon.CpuSeconds() - cpuStart;

    // Everybody leaves: the daemon is back where it started.
    step("the end");
    quiet_ = true;
    peers_.clear();
    if (!WaitDaemon(daemon, baselineFds_, baselineThreads_, endFds_, endThreads_))
        Fail("with every client gone the daemon has %d descriptors (baseline %d), %d threads "
             "(baseline %d)",
             endFds_, baselineFds_, endThreads_, baselineThreads_);
    slot.startedNs = 0;
}

void PrintTable(const Options& opt, const Soak& soak, double seconds, long rssGrowth,
                std::optional<int> exitStatus)
{
    const Figures& f = soak.figures();
    const long cycles = soak.cyclesDone();
    printf("\nzelpd soak: %ld unplug cycles in %.0f s (%.2f s a cycle), %d watchers, %d busy "
           "readers, interval %d ms, seed %u\n",
           cycles, seconds, cycles > 0 ? seconds / static_cast<double>(cycles) : 0.0, opt.watchers,
           opt.busy, opt.intervalMs, opt.seed);
    printf("  %-44s %ld watchers joined in all, %ld passing clients (%ld left with a request "
           "under way)\n",
           "clients", f.watchersJoined, f.passing, f.leftWithRequest);
    printf("  %-44s %ld false, %ld true, each once per change to every watcher there\n",
           "DEVICE events", f.falseEvents, f.trueEvents);
    soak::PrintDistribution("unplug to the last watcher's DEVICE false", f.unplugMs,
                            "bound " + std::to_string(300 + opt.marginMs) + " ms");
    soak::PrintDistribution("plug-in to the last watcher's DEVICE true", f.plugMs, "");
    printf("  %-44s %ld in order; %ld whole connections, the same readings to every watcher, "
           "at least %ld each\n",
           "READING events", f.readings, f.wholePeriods, std::max(0L, f.minPeriodReadings));
    soak::PrintDistribution("reading fan-out (exchange end to a watcher)", f.fanOutMs, "");
    soak::PrintDistribution("request to reply", f.replyMs,
                            "bound " + std::to_string(2000 + opt.marginMs) + " ms");
    printf("  %-44s %ld readings, %ld refused while disconnected\n", "busy readers", f.busyReads,
           f.busyErrors);
    printf("  %-44s %.1f s of %.0f s (%.1f %% of a core, %.1f ms a cycle)\n", "daemon CPU",
           soak.cpuSeconds(), seconds, seconds > 0 ? 100.0 * soak.cpuSeconds() / seconds : 0.0,
           cycles > 0 ? 1000.0 * soak.cpuSeconds() / static_cast<double>(cycles) : 0.0);
    printf("  daemon leaks (checkpoints: device connected, the crowd quiet; descriptors less\n"
           "  one per client)\n");
    printf("  %-44s %9s %9s %10s\n", "", "fds", "threads", "RSS KiB");
    printf("  %-44s %9d %9d %10s\n", "baseline (connected, less the clients)", soak.baselineFds(),
           soak.baselineThreads(), "");
    for (const soak::Checkpoint& c : soak.checkpoints())
        printf("  %-44s %9d %9d %10ld\n",
               ("checkpoint after cycle " + std::to_string(c.cycle)).c_str(), c.fds, c.threads,
               c.rssKiB);
    printf("  %-44s %9d %9d %10s\n", "every client gone", soak.endFds(), soak.endThreads(), "");
    printf("  %-44s %ld KiB (%s)\n", "RSS growth (floor, later half)", rssGrowth,
           kCheckResidentMemory
               ? ("limit " + std::to_string(soak::kRssGrowthLimitKiB) + " KiB").c_str()
               : "not checked under a sanitizer");
    printf("  %-44s %s\n", "exit on SIGTERM",
           exitStatus ? ("status " + std::to_string(*exitStatus)).c_str() : "none within 10 s");
    soak::PrintResult();
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!ParseOptions(argc, argv, opt))
    {
        fprintf(stderr,
                "usage: zelpd_soak [--cycles N] [--watchers W] [--busy B] [--interval MS]\n"
                "                  [--seed X] [--checkpoint-every K] [--margin-ms M] [--zelpd "
                "PATH]\n");
        return 2;
    }
    if (!zelpvdev::privateDevAvailable())
    {
        printf("zelpd soak: SKIPPED: no private /dev (run it through tools/vdev/zelp-ns)\n");
        return 77;
    }
    // A client the daemon has dropped must not end the soak with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    const auto runStart = Clock::now();
    zelpd_test::TempDir dir;
    zelpvdev::VirtualPort port(0);
    zelpd_test::CountReadings(port.device());
    const std::string socket = dir / "zelpd.sock";
    const int clients = opt.watchers + opt.busy + 64;
    zelpd_test::Daemon daemon(opt.zelpd, {"--port", "0", "--socket", socket, "--interval",
                                          std::to_string(opt.intervalMs), "--max-clients",
                                          std::to_string(clients)});
    const milliseconds startBound(10000 + opt.marginMs);
    if (!daemon.WaitForLog("listening on", startBound) ||
        !daemon.WaitForLog("connected on", startBound))
    {
        fprintf(stderr, "zelpd soak: the daemon did not start:\n%s\n", daemon.Log().c_str());
        return 1;
    }

    soak::Watchdog watchdog(1);
    watchdog.Start();
    Soak soak(opt, socket, port);
    soak.Run(daemon, watchdog);
    watchdog.Stop();
    const long growth = soak::RssFloorGrowthKiB(soak.checkpoints());
    if (kCheckResidentMemory && growth > soak::kRssGrowthLimitKiB)
        Fail("the daemon's resident memory grew by %ld KiB between checkpoints", growth);

    daemon.Signal(SIGTERM);
    const std::optional<int> status = daemon.Wait(milliseconds(10000 + opt.marginMs));
    if (status != 0)
        Fail("the daemon ended with %s on SIGTERM",
             status ? ("status " + std::to_string(*status)).c_str() : "no exit");
    if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed())
        Fail("a client or the daemon's start failed (see above)");
    if (soak::g_failed)
        fprintf(stderr, "--- zelpd's standard error (last lines) ---\n%s---\n",
                [&]
                {
                    const std::string log = daemon.Log();
                    return log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
                }()
                    .c_str());
    PrintTable(opt, soak, Ms(Clock::now() - runStart) / 1000.0, growth, status);
    return soak::g_failed ? 1 : 0;
}
