/*
 * Keeps what the benchmark families share: settings, collected samples, and the virtual device on
 * node 0 with the library's connection to it. EnsureConnected builds that state step by step and
 * reuses it while the connection lives; Disconnect and DropWorld take it down. Each free of the
 * shared connection is recorded through NoteFree, which makes the next QuiesceMonitor wait before
 * anything connects again.
 */
#include "fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "Device.h"
#include "zelp.h"

namespace bench
{

Settings g_settings;

namespace
{
// Every per-iteration sample, by benchmark family name, in microseconds.
std::map<std::string, std::vector<double>> g_samples;
std::mutex g_samplesMutex;
} // namespace

double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

void AddSamples(const std::string& family, const std::vector<double>& us)
{
    std::lock_guard<std::mutex> lock(g_samplesMutex);
    auto& all = g_samples[family];
    all.insert(all.end(), us.begin(), us.end());
}

void ReportSamples(benchmark::State& state, const std::string& family,
                   const std::vector<double>& us, double unit, const char* suffix)
{
    // The stored family grows with every call, while the counters below describe only this run's
    // samples.
    AddSamples(family, us);
    const std::string s = suffix;
    state.counters["min" + s] = Percentile(us, 0.0) / unit;
    state.counters["median" + s] = Percentile(us, 0.5) / unit;
    state.counters["p90" + s] = Percentile(us, 0.9) / unit;
    state.counters["max" + s] = Percentile(us, 1.0) / unit;
}

void WriteSamples()
{
    if (g_settings.samplesFile.empty())
        return;
    std::ofstream out(g_settings.samplesFile);
    out << "{\n";
    bool first = true;
    for (const auto& [name, values] : g_samples)
    {
        out << (first ? "" : ",\n") << "  \"" << name << "\": ";
        first = false;
        WriteNumbers(out, values, 3);
    }
    out << "\n}\n";
}

bool RequirePrivateDev(benchmark::State& state)
{
    if (zelpvdev::privateDevAvailable())
        return true;
    state.SkipWithError("no private /dev: run through tools/vdev/zelp-ns");
    return false;
}

void RegisterTimed(const std::string& name, std::function<void(benchmark::State&)> fn,
                   int iterations, benchmark::TimeUnit unit)
{
    // With manual time the framework measures nothing itself: each iteration of the function has
    // to call SetIterationTime.
    benchmark::RegisterBenchmark(name.c_str(), std::move(fn))
        ->Iterations(iterations)
        ->UseManualTime()
        ->Unit(unit);
}

const Bytes kRawCommand = {0x21, 0x01, 0x02, 0x03, 0x04};

Bytes RawAnswer(const Bytes& request)
{
    // Any other request gets an empty answer. The known one gets 64 rising bytes, from 0x80 to
    // 0xBF.
    if (request != kRawCommand)
        return {};
    Bytes answer(kRawReplySize);
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<std::uint8_t>(0x80 + i);
    return answer;
}

namespace
{

// The library is connected to the shared device while `connected`.
struct World
{
    std::unique_ptr<zelpvdev::VirtualPort> port;
    bool connected = false;
};
World g_world;
Clock::time_point g_lastFree{};

// A signature of the listing processes reaped so far: every listing adds
// page faults and processor time to this process's children.
long ChildActivity()
{
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    // Seconds are weighted by a million so that a carry cannot hide activity: going from 999999 us
    // to 1 s and 0 us still raises the sum. Only a change in the result matters, not its size.
    return ru.ru_minflt + ru.ru_majflt + ru.ru_nvcsw + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec +
           1000000L * (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec);
}

} // namespace

zelpvdev::VirtualPort& EnsurePort()
{
    if (!g_world.port)
    {
        g_world.port = std::make_unique<zelpvdev::VirtualPort>(0);
        g_world.port->device().setRawHandler(RawAnswer);
    }
    return *g_world.port;
}

void NoteFree()
{
    g_lastFree = Clock::now();
}

// After ZELPFree the presence monitor may still finish a check under way,
// with listings; a new connection made meanwhile could be ended by it.
// Wait until it has run no listing for longer than its longest pause
// (1.2 s), at most 15 s.
void QuiesceMonitor()
{
    // The zero time point means no free since the last wait, so there is nothing to wait for.
    if (g_lastFree == Clock::time_point{})
        return;
    const auto limit = Clock::now() + std::chrono::seconds(15);
    long last = ChildActivity();
    auto quietSince = Clock::now();
    // Every change restarts the 1.7 s of quiet: activity last seen 1 s into the wait ends it at
    // about 2.7 s.
    while (Clock::now() < limit && Clock::now() - quietSince < std::chrono::milliseconds(1700))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = ChildActivity();
        if (now != last)
        {
            last = now;
            quietSince = Clock::now();
        }
    }
    g_lastFree = Clock::time_point{};
}

SlaveHolder::SlaveHolder(int node)
    : fd_(open(("/dev/ttyACM" + std::to_string(node)).c_str(),
               O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
{
}

SlaveHolder::~SlaveHolder()
{
    if (fd_ != -1)
        close(fd_);
}

bool EnsureConnected(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return false;
    EnsurePort();
    if (g_world.connected && g_hDevice.load() != -1)
        return true;
    // Marked connected but without a descriptor: the connection was lost, so free the library's
    // side before connecting anew.
    if (g_world.connected)
    {
        ZELPFree();
        NoteFree();
    }
    QuiesceMonitor();
    g_world.connected = ZELPConnect(0, 5000) == 1;
    if (!g_world.connected)
    {
        state.SkipWithError("ZELPConnect(0) did not connect to the virtual device");
        return false;
    }
    return true;
}

void Disconnect()
{
    if (g_world.connected)
    {
        ZELPFree();
        NoteFree();
        g_world.connected = false;
    }
}

void DropWorld()
{
    // The library lets go of the node before the device behind it is removed, so it does not meet
    // a vanished device.
    Disconnect();
    g_world.port.reset();
    QuiesceMonitor();
}

} // namespace bench
