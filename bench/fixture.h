// The fixture every benchmark family shares: the settings taken from the
// command line, the per-iteration samples written for bench/report.py, and
// the virtual device on node 0 that the exchange, query and connect
// families use.  Everything runs inside a private /dev (tools/vdev/zelp-ns).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "samples.h"
#include "zelpvdev/device.h"
#include "zelpvdev/port.h"

namespace bench
{

using Clock = std::chrono::steady_clock;
using zelpvdev::Bytes;

struct Settings
{
    bool quick = false;
    std::string samplesFile;
    int rounds = 3;
    int unplugCycles = 10;
    int presenceCycles = 8;
    double cpuSeconds = 15.0;
    int exchangeIterations = 3000;
    int scanIterations = 5;
    int connectIterations = 20;
};
extern Settings g_settings;

double Micros(Clock::duration d);

// Adds samples (microseconds) to `family` in the samples file.
void AddSamples(const std::string& family, const std::vector<double>& us);
// AddSamples, and shows their spread as counters (microseconds, or
// milliseconds when `unit` is 1000).
void ReportSamples(benchmark::State& state, const std::string& family,
                   const std::vector<double>& us, double unit = 1.0, const char* suffix = "_us");
// Writes every family's samples as JSON to --zelp_samples, if given.
void WriteSamples();

bool RequirePrivateDev(benchmark::State& state);

// Registers a benchmark timed by hand for `iterations` iterations.
void RegisterTimed(const std::string& name, std::function<void(benchmark::State&)> fn,
                   int iterations, benchmark::TimeUnit unit);

// A 5-byte raw command and its 64-byte answer.
extern const Bytes kRawCommand;
constexpr std::size_t kRawReplySize = 64;
constexpr unsigned char kReadingRequest = 0x14;
Bytes RawAnswer(const Bytes& request);

// The shared virtual device on node 0, made on first use.
zelpvdev::VirtualPort& EnsurePort();
// Connects the library to it with ZELPConnect(0) unless connected; skips
// the benchmark with an error when that fails.
bool EnsureConnected(benchmark::State& state);
// Ends the shared connection, if any.
void Disconnect();
// Ends the shared connection and removes the shared device.
void DropWorld();
// Call after every ZELPFree of a family's own: the next connection waits
// until the presence monitor of the old one has gone quiet.
void NoteFree();
void QuiesceMonitor();

// Keeps the slave side of a virtual port open, so that the emulator never
// sees a hang-up between one connection and the next (it would then look
// for the slave again only every 5 ms, an artefact no real device has).
class SlaveHolder
{
  public:
    explicit SlaveHolder(int node = 0);
    SlaveHolder(const SlaveHolder&) = delete;
    SlaveHolder& operator=(const SlaveHolder&) = delete;
    ~SlaveHolder();

  private:
    int fd_;
};

// The families, each in a file of its own.
void RegisterExchanges();
void RegisterQueries();
void RegisterConnect();
void RegisterSelect();
void RegisterScans();
void RegisterPresence();
void RegisterCpu();
void RegisterResources();
void RegisterZelpd(); // zelpd.cpp, where the daemon is built

// Serves a virtual device at `node` until stdin closes (--zelp_serve).
int ServeDevice(int node);

} // namespace bench
