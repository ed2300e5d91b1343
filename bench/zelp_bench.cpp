// Benchmarks of libzelp's hot paths against the virtual device, each beside
// the hand-written limit it is compared with, in the same run.
//
// Run it inside a private /dev (tools/vdev/zelp-ns build/<dir>/bench/zelp_bench);
// outside one every benchmark reports an error and nothing is measured.
//
// Extra flags (besides Google Benchmark's own):
//   --zelp_quick                 fewer iterations and shorter CPU windows
//   --zelp_samples=FILE          write every per-iteration sample as JSON
//   --zelp_rounds=N              rounds of the exchange benchmarks (raw and
//                                library alternate round by round)
//   --zelp_unplug_cycles=N       unplug cycles of unplug/detection
//   --zelp_cpu_seconds=S         length of each processor-time window
//   --zelp_serve=NODE            (internal) serve a virtual device at NODE until
//                                stdin closes; used to keep the device's own
//                                processor time out of this process's figures
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Device.h"
#include "zelp.h"
#include "zelpvdev/device.h"
#include "zelpvdev/port.h"

// Times a serial-port library against hand-written system calls on emulated ports and collects
// per-iteration samples for an optional JSON file. main reads the flags into g_settings before
// RegisterAll turns them into iteration counts, then runs the benchmarks, drops the shared device
// and writes the samples. Exchange and query runs share g_world through EnsureConnected, while
// runs that lay out their own ports call DropWorld first to clear node 0. NoteFree after ZELPFree
// tells the next QuiesceMonitor that the library's monitor may still be winding down. Started with
// --zelp_serve, the same executable is the child that serves a device.
extern char** environ;

namespace
{

using Clock = std::chrono::steady_clock;
using zelpvdev::Bytes;

// ---------------------------------------------------------------- settings

struct Settings
{
    bool quick = false;
    // Empty means that WriteSamples returns without creating a file.
    std::string samplesFile;
    // Also multiplies the length of the paired runs: 3 rounds of 3000 exchanges make one paired
    // run of 9000.
    int rounds = 3;
    int unplugCycles = 10;
    // Five benchmarks each take one window of this length, so the default spends about 75 s in
    // them.
    double cpuSeconds = 15.0;
    int exchangeIterations = 3000;
    // A base figure that RegisterAll scales per case, not the count used as it stands.
    int scanIterations = 5;
    int connectIterations = 20;
};
// main fills this before RegisterAll runs; a later change would no longer reach the iteration
// counts already registered.
Settings g_settings;

// Every per-iteration sample, by benchmark family name, in microseconds.
std::map<std::string, std::vector<double>> g_samples;
// Guards g_samples while runs append to it. WriteSamples reads the map after the last run and
// takes no lock.
std::mutex g_samplesMutex;

// Converts to a floating-point count, so fractions survive: 1500 ns becomes 1.5, not 1.
double Micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

// Returns the p-quantile for p from 0 to 1, interpolating between the two nearest samples. For 10,
// 20, 30, 40 and p = 0.9, pos is 2.7, so the result is 30 + 10 * 0.7 = 37. The vector is taken by
// value because it gets sorted; the caller's samples keep the order in which they were measured.
double Percentile(std::vector<double> v, double p)
{
    // Needed before size() - 1 below, which would wrap around for an empty vector.
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    const double pos = p * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(pos);
    // At p = 1 lo is already the last index; the clamp keeps hi inside the vector and the
    // interpolated part becomes zero.
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - static_cast<double>(lo));
}

// Records the samples of one run under `family` and shows their spread as
// counters (microseconds, or milliseconds when `unit` is 1000).
void ReportSamples(benchmark::State& state, const std::string& family,
                   const std::vector<double>& us, double unit = 1.0, const char* suffix = "_us")
{
    {
        std::lock_guard<std::mutex> lock(g_samplesMutex);
        auto& all = g_samples[family];
        // Appends, so the rounds of one benchmark, which pass the same family name, end up in one
        // list.
        all.insert(all.end(), us.begin(), us.end());
    }
    const std::string s = suffix;
    // Quantiles 0 and 1 are the smallest and largest sample. The unit divides only these counters;
    // the samples stored above stay in microseconds.
    state.counters["min" + s] = Percentile(us, 0.0) / unit;
    state.counters["median" + s] = Percentile(us, 0.5) / unit;
    state.counters["p90" + s] = Percentile(us, 0.9) / unit;
    state.counters["max" + s] = Percentile(us, 1.0) / unit;
}

// Writes one JSON object with a key per family, in the sorted order of the map, and an array of
// microseconds under each. Names go out unescaped, which works because they are built from
// literals in this code without quotes or backslashes.
void WriteSamples()
{
    if (g_settings.samplesFile.empty())
        return;
    std::ofstream out(g_settings.samplesFile);
    out << "{\n";
    bool first = true;
    for (const auto& [name, values] : g_samples)
    {
        // The separator comes before each entry but the first, so no comma trails the last one,
        // which JSON would reject.
        out << (first ? "" : ",\n") << "  \"" << name << "\": [";
        first = false;
        for (std::size_t i = 0; i < values.size(); ++i)
        {
            char buf[32];
            // Three decimals of a microsecond keep nanosecond resolution.
            std::snprintf(buf, sizeof buf, "%.3f", values[i]);
            out << (i ? "," : "") << buf;
        }
        out << "]";
    }
    out << "\n}\n";
}

// Gate for benchmarks that create ports. On false the run is already marked as an error, so the
// caller must return without entering its timing loop.
bool RequirePrivateDev(benchmark::State& state)
{
    if (zelpvdev::privateDevAvailable())
        return true;
    state.SkipWithError("no private /dev: run through tools/vdev/zelp-ns");
    return false;
}

// ------------------------------------------------------- the device world

// A 5-byte raw command and its 64-byte answer.
const Bytes kRawCommand = {0x21, 0x01, 0x02, 0x03, 0x04};
const std::size_t kRawReplySize = 64;
// The one-byte command for a reading. The hand-written decoders accept a reply only if its first
// byte repeats this value.
const unsigned char kReadingRequest = 0x14;

// Handler installed on the shared device by EnsurePort. It answers exactly kRawCommand and gives
// an empty result for anything else.
Bytes RawAnswer(const Bytes& request)
{
    if (request != kRawCommand)
        return {};
    Bytes answer(kRawReplySize);
    // Fills the answer with the rising values 0x80 to 0xBF, one for each of the 64 bytes.
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<std::uint8_t>(0x80 + i);
    return answer;
}

// The virtual device on node 0 that the exchange, query and connect
// benchmarks share; the library is connected to it while `connected`.
struct World
{
    // Null until EnsurePort creates it; DropWorld destroys it again, which ends any reference
    // EnsurePort handed out.
    std::unique_ptr<zelpvdev::VirtualPort> port;
    // Records the outcome of the last connect, not the present state of the line, so
    // EnsureConnected checks g_hDevice as well.
    bool connected = false;
};
World g_world;
// The zero time point means that no free is waiting to be settled. QuiesceMonitor tests only for
// that and does not measure from the stored time.
Clock::time_point g_lastFree{};

// Creates the port on first use and returns the same one afterwards, with its raw handler in place
// before a connection can use it.
zelpvdev::VirtualPort& EnsurePort()
{
    if (!g_world.port)
    {
        g_world.port = std::make_unique<zelpvdev::VirtualPort>(0);
        g_world.port->device().setRawHandler(RawAnswer);
    }
    return *g_world.port;
}

// Call it after ZELPFree. Without it the next QuiesceMonitor returns at once and a new connection
// could meet the old monitor.
void NoteFree()
{
    g_lastFree = Clock::now();
}

// A signature of the listing processes reaped so far: every listing adds
// page faults and processor time to this process's children.
long ChildActivity()
{
    // These figures cover only children that have ended and been waited for, so a listing shows up
    // when it is reaped, not while it runs.
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    // The sum mixes counts and microseconds and means nothing as a quantity; only a change
    // matters. Scaling the seconds keeps it from falling when the microsecond fields wrap:
    // 0.999999 s to 1.000001 s adds 2.
    return ru.ru_minflt + ru.ru_majflt + ru.ru_nvcsw + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec +
           1000000L * (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec);
}

// After ZELPFree the presence monitor finishes the check under way, fails the
// next one (no path recorded) and closes whatever g_hDevice holds then; start
// requests left pending make it run one more series.  Wait until it has run
// no listing for longer than its longest pause (1.2 s), at most 15 s.
void QuiesceMonitor()
{
    // Nothing was freed since the last wait, so repeated calls cost nothing.
    if (g_lastFree == Clock::time_point{})
        return;
    const auto limit = Clock::now() + std::chrono::seconds(15);
    long last = ChildActivity();
    auto quietSince = Clock::now();
    // After a noted free this takes at least 1.7 s, the length of silence that has to be seen,
    // even if the monitor stopped long ago.
    while (Clock::now() < limit && Clock::now() - quietSince < std::chrono::milliseconds(1700))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const long now = ChildActivity();
        if (now != last)
        {
            last = now;
            // Any new activity restarts the silent stretch; the 15 s limit keeps running.
            quietSince = Clock::now();
        }
    }
    // Cleared after a timeout too, so the following call does not wait for the same free a second
    // time.
    g_lastFree = Clock::time_point{};
}

// Keeps the slave side of a virtual port open, so that the emulator never
// sees a hang-up between one connection and the next (it would then look
// for the slave again only every 5 ms, an artefact no real device has).
class SlaveHolder
{
  public:
    // The port must exist before its holder is made. A failed open is kept as -1, which the
    // destructor skips. O_NOCTTY keeps the line from becoming this process's controlling terminal,
    // and O_NONBLOCK keeps the open from waiting for a carrier.
    explicit SlaveHolder(int node = 0)
        : fd_(open(("/dev/ttyACM" + std::to_string(node)).c_str(),
                   O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
    }
    // The object owns its descriptor; a copy would close the same number twice.
    SlaveHolder(const SlaveHolder&) = delete;
    SlaveHolder& operator=(const SlaveHolder&) = delete;
    ~SlaveHolder()
    {
        if (fd_ != -1)
            close(fd_);
    }

  private:
    int fd_;
};

// Brings up the shared port and a library connection on node 0, reusing a live one. False means
// the run is already marked as an error and the caller must return. Clients may then read
// g_hDevice and use g_world.port.
bool EnsureConnected(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return false;
    EnsurePort();
    // Both are needed: the flag can still be true after the library has given up its descriptor.
    if (g_world.connected && g_hDevice.load() != -1)
        return true;
    // A connection that was recorded but has lost its descriptor is freed first, so that
    // connecting starts from a released library.
    if (g_world.connected)
    {
        ZELPFree();
        NoteFree();
    }
    // Connecting while the old monitor still has a check to fail would let it close the new
    // descriptor.
    QuiesceMonitor();
    g_world.connected = ZELPConnect(0, 5000) == 1;
    if (!g_world.connected)
    {
        state.SkipWithError("ZELPConnect(0) did not connect to the virtual device");
        return false;
    }
    return true;
}

// Ends the library's connection but leaves the virtual port plugged in, as the connect benchmarks
// need. Does nothing when not connected.
void Disconnect()
{
    if (g_world.connected)
    {
        ZELPFree();
        NoteFree();
        g_world.connected = false;
    }
}

// Order matters: the library lets go of the device before its port disappears, and the wait comes
// last so that the caller starts with a quiet monitor and a free node 0.
void DropWorld()
{
    Disconnect();
    g_world.port.reset();
    QuiesceMonitor();
}

// ------------------------------------------- hand-written port operations

// The same line set-up the library makes.
void ConfigureLineByHand(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    t.c_iflag |= IGNPAR;
    // Carriage returns must stay as sent, and bytes 0x11 and 0x13 must pass as data, not act as
    // flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    // Clears canonical mode, echo and signal characters together, so binary bytes become readable
    // at once instead of waiting for a newline.
    t.c_lflag = 0;
    cfsetospeed(&t, B115200);
    // Takes effect immediately, without waiting for output to drain.
    tcsetattr(fd, TCSANOW, &t);
}

// write, poll, read: the least any exchange on this port can cost.
ssize_t ExchangeByHand(int fd, const unsigned char* cmd, std::size_t len, unsigned char* reply,
                       std::size_t size, int timeoutMs)
{
    // The descriptor may be non-blocking, so a write can be cut short; a partial command counts as
    // a failure and is not resumed.
    if (write(fd, cmd, len) != static_cast<ssize_t>(len))
        return -1;
    pollfd p{fd, POLLIN, 0};
    // A result of 0 is a timeout and -1 an error; both end the exchange.
    if (poll(&p, 1, timeoutMs) != 1)
        return -1;
    // A single read returns whatever has arrived, so callers must check the length: a reply
    // delivered in pieces comes back short.
    return read(fd, reply, size);
}

// Opens, configures and asks one node for its identity, as a scan would by
// hand; returns the descriptor when the node answered with the signature.
int ProbeByHand(int node)
{
    // On success the caller owns the returned descriptor and must close it; on every other path it
    // is closed here or was never opened. An absent node costs only the failed open, while a
    // silent one uses up the 300 ms wait for an answer.
    char path[64];
    std::snprintf(path, sizeof path, "/dev/ttyACM%d", node);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    ConfigureLineByHand(fd);
    static const unsigned char request[5] = {0x12, 0x55, 0xAA, 0x00, 0x00};
    unsigned char block[64] = {};
    pollfd out{fd, POLLOUT, 0};
    // Waits up to 200 ms for room to write, then demands the full 64 bytes with three fixed values
    // at offsets 5 to 7. A device that answers something else is rejected like a silent one.
    if (poll(&out, 1, 200) == 1 &&
        ExchangeByHand(fd, request, sizeof request, block, sizeof block, 300) == 64 &&
        block[5] == 0x54 && block[6] == 0x41 && block[7] == 0x56)
        return fd;
    // Drops output that has not been sent, so closing a silent node has none left to wait for.
    tcflush(fd, TCOFLUSH);
    close(fd);
    return -1;
}

// Tries the nodes in ascending order, the last port included, and stops at the first that answers.
// The open descriptor passes to the caller; -1 means that no node did.
int ScanByHand()
{
    for (int n = 0; n <= DEVICE_SCAN_LAST_PORT; ++n)
    {
        const int fd = ProbeByHand(n);
        if (fd != -1)
            return fd;
    }
    return -1;
}

// ------------------------------------------------------------- exchanges

void BM_ExchangeRaw(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    // Borrows the library's own descriptor, so both sides use the same open line with the same
    // settings. It must not be closed here.
    const int fd = g_hDevice.load();
    std::vector<double> us;
    // Reserved up front so that growing the vector does not disturb the loop.
    us.reserve(static_cast<std::size_t>(state.max_iterations));
    unsigned char reply[kRawReplySize];
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        const ssize_t n =
            ExchangeByHand(fd, kRawCommand.data(), kRawCommand.size(), reply, sizeof reply, 200);
        const auto t1 = Clock::now();
        // The comparison adds 1 for each reply that is not exactly 64 bytes long; failed exchanges
        // still contribute their time.
        failures += n != static_cast<ssize_t>(kRawReplySize);
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    // The family name leaves out the round number, which is what merges the rounds in the samples.
    ReportSamples(state, "exchange/raw_write_poll_read", us);
    // Empties the shared device's log so that the next benchmark does not inherit this run's
    // entries.
    g_world.port->device().clearLog();
}

void BM_ExchangeZelp(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(state.max_iterations));
    unsigned char cmd[5];
    // kRawCommand is constant, so the call gets a writable copy of its five bytes.
    std::memcpy(cmd, kRawCommand.data(), sizeof cmd);
    unsigned char reply[kRawReplySize];
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        const int rc = ZELPSendCommand(cmd, sizeof cmd, reply, sizeof reply);
        const auto t1 = Clock::now();
        // Zero is success for this call, unlike ZELPConnect, which is compared with 1. The
        // contents of the reply are not examined.
        failures += rc != 0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, "exchange/ZELPSendCommand", us);
    g_world.port->device().clearLog();
}

// Hand-written counterpart of BM_ReadingZelp. The value sits in bytes 25 and 26, high byte first,
// which is why at least 27 bytes are required. Bytes 1 and 44 give 256 + 44 = 300, which becomes
// 3.0 when reply[1] is 3 or 4 and 0.3 otherwise.
void BM_ReadingRaw(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    const int fd = g_hDevice.load();
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(state.max_iterations));
    unsigned char reply[64];
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        const auto t0 = Clock::now();
        const ssize_t n = ExchangeByHand(fd, &kReadingRequest, 1, reply, sizeof reply, 200);
        // The same decoding the library does, so both sides do equal work.
        const bool ok = n >= 27 && reply[0] == kReadingRequest;
        double value = 0;
        if (ok)
            value =
                (reply[25] * 256 + reply[26]) / ((reply[1] == 3 || reply[1] == 4) ? 100.0 : 1000.0);
        // Inside the timed part, so the compiler has to finish the decoding before the clock is
        // read.
        benchmark::DoNotOptimize(value);
        const auto t1 = Clock::now();
        failures += !ok;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, "reading/raw_write_poll_read", us);
    g_world.port->device().clearLog();
}

void BM_ReadingZelp(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(state.max_iterations));
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        // The five integer results are required by the call but not used; only the return code
        // decides whether the reading counts.
        int f[5];
        double value = 0;
        const auto t0 = Clock::now();
        const int rc = ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &value);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(value);
        failures += rc != 0;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, "reading/ZELPReadValue", us);
    g_world.port->device().clearLog();
}

// Library call and hand-written exchange alternate within one run (their
// order flips every iteration), so that drift of a busy machine hits both
// alike; the ratio of the medians is the figure compared with the goal.
template <typename Raw, typename Lib>
void RunPaired(benchmark::State& state, const std::string& family, Raw&& raw, Lib&& lib)
{
    std::vector<double> rawUs;
    std::vector<double> libUs;
    rawUs.reserve(static_cast<std::size_t>(state.max_iterations));
    libUs.reserve(static_cast<std::size_t>(state.max_iterations));
    std::int64_t failures = 0;
    bool libFirst = false;
    for (auto _ : state)
    {
        for (int k = 0; k < 2; ++k)
        {
            // With libFirst false, k = 0 gives raw and k = 1 the library; with it true the order
            // is reversed. Either way each side runs once per iteration.
            const bool doLib = (k == 0) == libFirst;
            const auto t0 = Clock::now();
            const bool ok = doLib ? lib() : raw();
            const auto t1 = Clock::now();
            failures += !ok;
            (doLib ? libUs : rawUs).push_back(Micros(t1 - t0));
            // The time shown by the benchmark is the library's alone; the hand-written side
            // appears only in the counters and samples.
            if (doLib)
                state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
        libFirst = !libFirst;
    }
    state.counters["failures"] = static_cast<double>(failures);
    const double rawMedian = Percentile(rawUs, 0.5);
    const double libMedian = Percentile(libUs, 0.5);
    state.counters["raw_median_us"] = rawMedian;
    state.counters["zelp_median_us"] = libMedian;
    // A raw median of 100 us and a library median of 110 us give 1.1. With no usable raw median
    // the ratio is reported as 0 to avoid dividing by it.
    state.counters["ratio_median"] = rawMedian > 0 ? libMedian / rawMedian : 0.0;
    // Held to the end of the function, so both lists of a pair are added together.
    std::lock_guard<std::mutex> lock(g_samplesMutex);
    auto& r = g_samples[family + "/raw"];
    r.insert(r.end(), rawUs.begin(), rawUs.end());
    auto& l = g_samples[family + "/zelp"];
    l.insert(l.end(), libUs.begin(), libUs.end());
}

// Supplies RunPaired with two callables that send the same command on the same descriptor. They
// share cmd and reply by reference, which works because RunPaired calls them one at a time and
// returns before the buffers go away.
void BM_ExchangePaired(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    const int fd = g_hDevice.load();
    unsigned char cmd[5];
    std::memcpy(cmd, kRawCommand.data(), sizeof cmd);
    unsigned char reply[kRawReplySize];
    RunPaired(
        state, "exchange/paired",
        [&]
        {
            return ExchangeByHand(fd, cmd, sizeof cmd, reply, sizeof reply, 200) ==
                   static_cast<ssize_t>(kRawReplySize);
        },
        [&] { return ZELPSendCommand(cmd, sizeof cmd, reply, sizeof reply) == 0; });
    g_world.port->device().clearLog();
}

// Both callables end in a decoded value, so the ratio compares complete readings, not bare
// transfers.
void BM_ReadingPaired(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    const int fd = g_hDevice.load();
    RunPaired(
        state, "reading/paired",
        [&]
        {
            unsigned char reply[64];
            const ssize_t n = ExchangeByHand(fd, &kReadingRequest, 1, reply, sizeof reply, 200);
            // Checked before bytes 25 and 26 are used; a shorter reply would leave them
            // uninitialised.
            const bool ok = n >= 27 && reply[0] == kReadingRequest;
            double value = 0;
            if (ok)
                value = (reply[25] * 256 + reply[26]) /
                        ((reply[1] == 3 || reply[1] == 4) ? 100.0 : 1000.0);
            benchmark::DoNotOptimize(value);
            return ok;
        },
        [&]
        {
            int f[5];
            double value = 0;
            const int rc = ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &value);
            benchmark::DoNotOptimize(value);
            return rc == 0;
        });
    g_world.port->device().clearLog();
}

// --------------------------------------------------------------- queries

void BM_QueryDeviceInformation(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    MODEL_INFORMATION info;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ZELPGetDeviceInformation(&info));
        // Makes the compiler assume that info is read after the call, so filling it stays part of
        // each iteration.
        benchmark::ClobberMemory();
    }
}

void BM_QuerySerialNumber(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(ZELPGetSerialNumber());
}

void BM_QueryHWInformation(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    HW_INFORMATION info;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ZELPGetHWInformation(&info));
        benchmark::ClobberMemory();
    }
}

// Needs neither a connection nor a private /dev, so it skips EnsureConnected and leaves the shared
// device alone.
void BM_QueryVersion(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ZELPGetVersion());
}

// The floor of a locked query: one uncontended lock and unlock.
void BM_QueryBaselineLock(benchmark::State& state)
{
    // Local to this run, so no other thread can hold it and the figure contains no waiting.
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state)
    {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}

// ------------------------------------------------------------------ scans

// Where the device sits and what fills the nodes before it.
struct ScanCase
{
    // Becomes part of both the benchmark's name and its sample family.
    const char* name;
    int deviceNode; // -1: no device at all
    // Places a port set foreign on every node below deviceNode; when false those nodes do not
    // exist at all.
    bool silentBefore;
};
const ScanCase kScanCases[] = {
    {"node0", 0, false},
    {"node5_after_5_silent", 5, true},
    {"node127_after_127_absent", 127, false},
    {"no_device", -1, false},
};

// Lays out one case and times complete scans over it. With 5 silent nodes ahead of the device, a
// pass by hand waits about 5 * 300 ms = 1.5 s before the device is asked.
void RunScan(benchmark::State& state, const ScanCase& sc, bool byHand)
{
    if (!RequirePrivateDev(state))
        return;
    // Node 0 must be vacant, both for cases that put a port there and for those that need it
    // absent.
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
    // Destroyed before ports, because it is declared later, so each slave side closes while its
    // port still exists.
    std::vector<std::unique_ptr<SlaveHolder>> holders;
    for (const auto& port : ports)
        holders.push_back(std::make_unique<SlaveHolder>(port->node()));
    // Turns the case without a device into a test of its own: there a scan fails if it finds
    // something.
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
        // Taken before the clean-up below, so closing is not part of the scan time.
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
        failures += found != expectFound;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, std::string("scan/") + sc.name + (byHand ? "/by_hand" : "/FindDevice"), us,
                  1000.0, "_ms");
}

// ---------------------------------------------------------------- connect

void BM_ConnectZelp(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    // Only the connection is dropped, since this benchmark reuses the shared port on node 0.
    Disconnect();
    EnsurePort();
    QuiesceMonitor();
    SlaveHolder holder;
    std::vector<double> us;
    std::vector<double> freeUs;
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        // Sets the rounds apart, outside the timed part.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = Clock::now();
        const int rc = ZELPConnect(0, 5000);
        const auto t1 = Clock::now();
        // Freed in every round, even after a failed connect, so each one starts unconnected. Its
        // own duration goes into a separate counter.
        ZELPFree();
        const auto t2 = Clock::now();
        failures += rc != 1;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
        freeUs.push_back(Micros(t2 - t1));
    }
    // One note after the loop is enough, because it only marks that a wait is due.
    NoteFree();
    state.counters["failures"] = static_cast<double>(failures);
    state.counters["free_median_ms"] = Percentile(freeUs, 0.5) / 1000.0;
    ReportSamples(state, "connect/ZELPConnect_node0", us, 1000.0, "_ms");
}

// The lower limit for BM_ConnectZelp on the same port: open, configure, ask for the identity and
// check it.
void BM_ConnectByHand(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    Disconnect();
    EnsurePort();
    QuiesceMonitor();
    SlaveHolder holder;
    std::vector<double> us;
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const auto t0 = Clock::now();
        const int fd = ProbeByHand(0);
        const auto t1 = Clock::now();
        // Counted before the descriptor is closed; only a node that answered has one to close.
        failures += fd == -1;
        if (fd != -1)
        {
            tcflush(fd, TCOFLUSH);
            close(fd);
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, "connect/by_hand_open_identity", us, 1000.0, "_ms");
}

// ------------------------------------------------------ unplug detection

std::mutex g_reportMutex;
std::condition_variable g_reportChanged;
// Entries are only appended, so an index taken from ReportCount stays a valid starting point.
// Shared with the thread that runs the callback, hence guarded by g_reportMutex.
std::vector<std::pair<bool, Clock::time_point>> g_reports;

// The callback handed to ZELPInit. The time is read before locking, so waiting for the mutex does
// not lengthen the measured detection.
void RecordReport(bool connected)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_reportMutex);
    g_reports.emplace_back(connected, now);
    g_reportChanged.notify_all();
}

// Waits for a report with `state` after index `from`; its time, or nullopt.
bool WaitReport(bool wanted, std::size_t from, std::chrono::milliseconds timeout,
                Clock::time_point* when)
{
    std::unique_lock<std::mutex> lock(g_reportMutex);
    // Lives across wake-ups, so reports already rejected are not looked at again, and on success
    // it is the index of the match. The entry at from itself is included: with true, false
    // recorded, from = 1 and wanted false, the wait ends at once.
    std::size_t seen = from;
    const bool ok = g_reportChanged.wait_for(lock, timeout,
                                             [&]
                                             {
                                                 // Runs with the mutex held, before the first sleep
                                                 // too, so a report that came in early is not missed.
                                                 for (; seen < g_reports.size(); ++seen)
                                                     if (g_reports[seen].first == wanted)
                                                         return true;
                                                 return false;
                                             });
    if (ok && when != nullptr)
        *when = g_reports[seen].second;
    return ok;
}

// Take this mark before the action whose report is awaited; a later mark could already lie past
// that report.
std::size_t ReportCount()
{
    std::lock_guard<std::mutex> lock(g_reportMutex);
    return g_reports.size();
}

// Median time of one listing command, as the monitor runs it.
double ListingMicros(int count)
{
    std::vector<double> us;
    for (int i = 0; i < count; ++i)
    {
        const auto t0 = Clock::now();
        // The shell expands the pattern, so its start-up is part of the cost; the e in the mode
        // sets close-on-exec on the pipe.
        FILE* p = popen("/bin/ls /dev/ttyACM* 2>/dev/null", "re");
        if (p != nullptr)
        {
            char line[512];
            // The output is read to its end so that the listing can finish writing before the pipe
            // is closed.
            while (std::fgets(line, 511, p) != nullptr)
            {
            }
            // Waits for the child, which completes the timed listing and adds its processor time
            // to this process's children.
            pclose(p);
        }
        us.push_back(Micros(Clock::now() - t0));
    }
    return Percentile(us, 0.5);
}

// Each cycle lets the monitor run for a random while, pulls the port and measures until the
// disconnect report, then plugs it back in and waits for the reconnect. Times come from the
// callback's own stamp, so a slow wake-up of this thread does not count.
void BM_UnplugDetection(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    zelpvdev::VirtualPort port(0);
    // Seeded from the process id and the clock, so separate runs unplug at different phases.
    std::mt19937 rng(static_cast<unsigned>(getpid()) * 7919u +
                     static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    // A check period is 1.2 s plus three listings; unplug at a uniformly
    // random phase over two periods, after the monitor's 1 s settling pause.
    std::uniform_int_distribution<int> phaseMs(0, 2 * 1220);
    std::vector<double> us;
    std::int64_t failures = 0;
    // Marked before ZELPInit, since the first report may arrive before the call returns.
    const std::size_t start = ReportCount();
    if (!ZELPInit(RecordReport) || !WaitReport(true, start, std::chrono::seconds(10), nullptr))
    {
        ZELPFree();
        state.SkipWithError("the library did not connect to the virtual device");
        return;
    }
    for (auto _ : state)
    {
        // Sleeps between 1000 and 3440 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 + phaseMs(rng)));
        // Marks the end of the earlier reports, so that a disconnect from a previous cycle cannot
        // satisfy this wait.
        const std::size_t before = ReportCount();
        const auto t0 = Clock::now();
        port.unplug();
        Clock::time_point t1;
        const bool noticed = WaitReport(false, before, std::chrono::seconds(20), &t1);
        if (!noticed)
        {
            // A missed unplug is kept in the samples with the time waited, about 20 s, instead of
            // vanishing from the spread.
            ++failures;
            t1 = Clock::now();
        }
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
        // Taken before the port returns, so only a connect report that follows the replugging ends
        // the wait.
        const std::size_t afterFalse = ReportCount();
        port.plug();
        if (!WaitReport(true, afterFalse, std::chrono::seconds(10), nullptr))
        {
            ++failures;
            break;
        }
    }
    ZELPFree();
    NoteFree();
    state.counters["failures"] = static_cast<double>(failures);
    // Measured after the library is freed; it gives the cost of a listing on this machine as
    // context for the detection time.
    state.counters["listing_median_ms"] = ListingMicros(20) / 1000.0;
    ReportSamples(state, "unplug/detection", us, 1000.0, "_ms");
}

// ------------------------------------------ processor time and resources

// A virtual device served by a child process, so that its processor time
// is not this process's.  The child runs until its stdin pipe closes.
class DeviceProcess
{
  public:
    explicit DeviceProcess(int node)
    {
        int toChild[2];
        int fromChild[2];
        // Close-on-exec keeps the parent's pipe ends out of the child. If the child inherited the
        // write end of its own stdin, it would never see that pipe close.
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicates on descriptors 0 and 1 do not carry close-on-exec, so these two survive
        // into the new program.
        posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
        // Starts this same executable again; the --zelp_serve flag sends it into ServeDevice
        // instead of the benchmarks.
        std::string exe = "/proc/self/exe";
        std::string arg = "--zelp_serve=" + std::to_string(node);
        char* argv[] = {exe.data(), arg.data(), nullptr};
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(toChild[0]);
        // The parent must give up its copy of the write end, or the read below would hang if the
        // child died without a word.
        close(fromChild[1]);
        toChild_ = toChild[1];
        char c = 0;
        // Blocks until the child reports that its port exists. If it exits first, read returns 0
        // and ready_ stays false.
        ready_ = pid_ > 0 && read(fromChild[0], &c, 1) == 1 && c == 'R';
        close(fromChild[0]);
    }
    ~DeviceProcess()
    {
        // Closing the pipe is the signal to stop and must come before waitpid; in the other order
        // each process would wait for the other.
        if (toChild_ != -1)
            close(toChild_);
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
    }
    // The constructor reports failure only here, so check this before connecting to the node.
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool ready_ = false;
};

// Body of the child process. The port is created before the byte R goes to stdout, so the parent
// cannot connect too early, and it lives until stdin ends.
int ServeDevice(int node)
{
    try
    {
        zelpvdev::VirtualPort port(node);
        if (write(1, "R", 1) != 1)
            return 1;
        char c;
        // What arrives is discarded; only the end of input or an error matters.
        while (read(0, &c, 1) > 0)
        {
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zelp_bench: cannot serve node %d: %s\n", node, e.what());
        return 1;
    }
    return 0;
}

// Running totals, useful only as the difference between two snapshots from CpuNow.
struct CpuTimes
{
    double selfUs;
    // Grows when a child is reaped, so one that is still running is not in it.
    double childrenUs;
    double otherThreadsUs; // every thread of this process but the caller
};

// Time on the processor of this process's threads other than the caller, in
// microseconds, from the nanosecond counters of /proc/self/task/*/schedstat.
double OtherThreadsMicros()
{
    const std::string self = std::to_string(gettid());
    double ns = 0;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
        {
            // Skips the dot entries and the caller's own thread, whose id is compared as text with
            // the directory name.
            if (e->d_name[0] == '.' || self == e->d_name)
                continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
            double run = 0;
            // The first number in the file is the running time. A thread that ended after being
            // listed cannot be read and adds nothing.
            if (in >> run)
                ns += run;
        }
        closedir(d);
    }
    return ns / 1000.0;
}

double TimevalMicros(const timeval& tv)
{
    return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// RUSAGE_SELF covers all threads of the process, so otherThreadsUs is a part of selfUs and must
// not be added to it.
CpuTimes CpuNow()
{
    rusage self{};
    rusage children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return {TimevalMicros(self.ru_utime) + TimevalMicros(self.ru_stime),
            TimevalMicros(children.ru_utime) + TimevalMicros(children.ru_stime),
            OtherThreadsMicros()};
}

// Measures the processor time of `window` seconds during which `work` runs
// (or the process only sleeps when work is empty), as ms per minute.
template <typename Work> void MeasureCpu(benchmark::State& state, Work&& work)
{
    const double seconds = g_settings.cpuSeconds;
    for (auto _ : state)
    {
        const CpuTimes a = CpuNow();
        const auto t0 = Clock::now();
        // The work gets a deadline, not a duration, and may run past it.
        work(t0 +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        const auto t1 = Clock::now();
        const CpuTimes b = CpuNow();
        // The real length is used for scaling, so work that overran its deadline does not inflate
        // the rate.
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        // For a 15 s window this is 0.004, so 30000 us of processor time reads as 120 ms per
        // minute.
        const double perMinute = 60.0 / wall / 1000.0; // us per window -> ms per minute
        state.SetIterationTime(wall);
        state.counters["self_ms_per_min"] = (b.selfUs - a.selfUs) * perMinute;
        state.counters["children_ms_per_min"] = (b.childrenUs - a.childrenUs) * perMinute;
        // Own process plus children; the library's threads are left out because the first term
        // already contains them.
        state.counters["total_ms_per_min"] =
            (b.selfUs - a.selfUs + b.childrenUs - a.childrenUs) * perMinute;
        state.counters["library_threads_ms_per_min"] =
            (b.otherThreadsUs - a.otherThreadsUs) * perMinute;
        state.counters["window_s"] = wall;
    }
}

// Work for windows in which the caller stays asleep, leaving the library's threads and children as
// the load to be seen.
void SleepUntil(Clock::time_point end)
{
    std::this_thread::sleep_until(end);
}

// The baseline for the other windows: no library activity is started, so no private /dev is
// needed.
void BM_CpuIdle(benchmark::State& state)
{
    DropWorld();
    MeasureCpu(state, SleepUntil);
}

void BM_CpuSearching(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    if (!ZELPInit(nullptr))
    {
        state.SkipWithError("ZELPInit failed");
        return;
    }
    // Keeps the start-up of the library out of the window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MeasureCpu(state, SleepUntil);
    ZELPFree();
    NoteFree();
}

// The library's search pass by hand: probe every node, then its pauses.
void BM_CpuSearchingByHand(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    // Removes the shared port, so each pass goes through all nodes without an answer.
    DropWorld();
    MeasureCpu(state,
               [](Clock::time_point end)
               {
                   // The deadline is checked between passes, so the last pass and its pause may
                   // run beyond it.
                   while (Clock::now() < end)
                   {
                       const int fd = ScanByHand();
                       // ScanByHand hands over an open descriptor if a device turns up after all.
                       if (fd != -1)
                           close(fd);
                       std::this_thread::sleep_for(std::chrono::milliseconds(1010));
                   }
               });
}

void BM_CpuConnected(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    // The child is reaped only when this object is destroyed, after the window, so the emulator's
    // processor time enters neither the own nor the children's figure.
    DeviceProcess device(0);
    // The connect is tried only once the child has confirmed its port.
    if (!device.ready() || ZELPConnect(0, 5000) != 1)
    {
        state.SkipWithError("no connection to the device process");
        return;
    }
    // Past the monitor's settling pause: the window sees checks only.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    MeasureCpu(state, SleepUntil);
    // The library is released while the device is still being served; the child stops when the
    // function returns.
    ZELPFree();
    NoteFree();
}

// What the monitor's checks cost by hand: three listings, then 1.2 s.
void BM_CpuListingsByHand(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    // Gives the listings a node to find, as the monitor has while connected.
    DeviceProcess device(0);
    if (!device.ready())
    {
        state.SkipWithError("no device process");
        return;
    }
    MeasureCpu(state,
               [](Clock::time_point end)
               {
                   while (Clock::now() < end)
                   {
                       // The returned median is ignored; what counts is the processor time of the
                       // reaped children.
                       ListingMicros(3);
                       std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                   }
               });
}

// Resident memory (KiB) and thread count of this process, from /proc.
std::pair<double, double> RssAndThreads()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    double rss = 0;
    double threads = 0;
    while (std::getline(in, line))
    {
        // Searching backwards from position 0 can match only at the start of the line. The offsets
        // 6 and 8 skip the labels, and atof passes over blanks and stops before the unit. A label
        // that is missing leaves 0.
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
        // Taken before connecting but after DropWorld has settled the monitor, so leftovers of
        // earlier benchmarks do not blur the comparison.
        const auto idle = RssAndThreads();
        if (ZELPConnect(0, 5000) != 1)
        {
            state.SkipWithError("no connection to the device process");
            break;
        }
        // Let the monitor start its checks, so its stack is in use too.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const auto connected = RssAndThreads();
        // A nominal value that matches the sleep; the results of this benchmark are its counters.
        state.SetIterationTime(1.5);
        state.counters["rss_kib_idle"] = idle.first;
        state.counters["rss_kib_connected"] = connected.first;
        state.counters["threads_idle"] = idle.second;
        state.counters["threads_connected"] = connected.second;
        ZELPFree();
        NoteFree();
    }
}

// ------------------------------------------------------------ registration

void RegisterAll()
{
    const int exN = g_settings.exchangeIterations;
    // Registering raw and library runs in turn, round by round, spreads slow changes of the
    // machine over both.
    for (int round = 1; round <= g_settings.rounds; ++round)
    {
        const std::string r = "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(("exchange/raw_write_poll_read" + r).c_str(), BM_ExchangeRaw)
            ->Iterations(exN)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("exchange/ZELPSendCommand" + r).c_str(), BM_ExchangeZelp)
            ->Iterations(exN)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("reading/raw_write_poll_read" + r).c_str(), BM_ReadingRaw)
            ->Iterations(exN)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("reading/ZELPReadValue" + r).c_str(), BM_ReadingZelp)
            ->Iterations(exN)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("exchange/paired", BM_ExchangePaired)
        ->Iterations(exN * g_settings.rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("reading/paired", BM_ReadingPaired)
        ->Iterations(exN * g_settings.rounds)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    // The queries use the default timing and iteration count, since one call is too short to time
    // by itself.
    benchmark::RegisterBenchmark("query/ZELPGetDeviceInformation", BM_QueryDeviceInformation);
    benchmark::RegisterBenchmark("query/ZELPGetSerialNumber", BM_QuerySerialNumber);
    benchmark::RegisterBenchmark("query/ZELPGetHWInformation", BM_QueryHWInformation);
    benchmark::RegisterBenchmark("query/ZELPGetVersion", BM_QueryVersion);
    benchmark::RegisterBenchmark("query/baseline_mutex_lock_unlock", BM_QueryBaselineLock);

    benchmark::RegisterBenchmark("connect/ZELPConnect_node0", BM_ConnectZelp)
        ->Iterations(g_settings.connectIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("connect/by_hand_open_identity", BM_ConnectByHand)
        ->Iterations(g_settings.connectIterations)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    for (const ScanCase& sc : kScanCases)
    {
        // A scan past silent nodes takes 300 ms per node: fewer rounds.
        const int n = sc.silentBefore ? std::max(1, g_settings.scanIterations / 2)
                                      : g_settings.scanIterations * 4;
        // With the default of 5 the silent case gets 2 iterations and the others 20; with 1 they
        // get 1 and 4.
        for (bool byHand : {true, false})
        {
            const std::string name =
                std::string("scan/") + sc.name + (byHand ? "/by_hand" : "/FindDevice");
            // The case is captured by reference because kScanCases outlives every run, while
            // byHand changes with the loop and is copied.
            benchmark::RegisterBenchmark(name.c_str(), [&sc, byHand](benchmark::State& s)
                                         { RunScan(s, sc, byHand); })
                ->Iterations(n)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }

    benchmark::RegisterBenchmark("unplug/detection", BM_UnplugDetection)
        ->Iterations(g_settings.unplugCycles)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);

    // One iteration each: the counters are assigned, not summed, so further iterations would
    // overwrite the earlier window.
    const auto cpu = [](const char* name, void (*fn)(benchmark::State&))
    {
        benchmark::RegisterBenchmark(name, fn)->Iterations(1)->UseManualTime()->Unit(
            benchmark::kMillisecond);
    };
    cpu("cpu/idle_no_connection", BM_CpuIdle);
    cpu("cpu/searching_no_device", BM_CpuSearching);
    cpu("cpu/searching_by_hand", BM_CpuSearchingByHand);
    cpu("cpu/connected", BM_CpuConnected);
    cpu("cpu/listings_by_hand", BM_CpuListingsByHand);
    cpu("resources/connected", BM_ResourcesConnected);
}

// Matches a flag with or without a value and writes the value only on a match. For --zelp_rounds,
// the text --zelp_rounds=5 gives 5 and the bare flag gives an empty string.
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
    // Rejects longer names that merely begin alike, such as --zelp_quickly for --zelp_quick.
    if (arg[n] != '=')
        return false;
    *value = arg + n + 1;
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Collects the arguments meant for the benchmark library, which expects the program name
    // first.
    std::vector<char*> rest{argv[0]};
    std::string v;
    // --zelp_quick first, so that explicit counts given with it win.
    for (int i = 1; i < argc; ++i)
    {
        if (TakeFlag(argv[i], "--zelp_quick", &v))
        {
            g_settings.quick = true;
            g_settings.rounds = 1;
            g_settings.unplugCycles = 2;
            g_settings.cpuSeconds = 3.0;
            g_settings.exchangeIterations = 300;
            g_settings.scanIterations = 1;
            g_settings.connectIterations = 3;
        }
    }
    for (int i = 1; i < argc; ++i)
    {
        // Leaves before anything is registered, so the child only serves its device.
        if (TakeFlag(argv[i], "--zelp_serve", &v))
            return ServeDevice(std::atoi(v.c_str()));
        if (TakeFlag(argv[i], "--zelp_quick", &v))
            continue; // taken in the first pass
        // Counts are raised to a minimum, which also catches text that is no number: atoi gives 0
        // for it and rounds becomes 1. Arguments that match no flag are passed on.
        if (TakeFlag(argv[i], "--zelp_samples", &v))
            g_settings.samplesFile = v;
        else if (TakeFlag(argv[i], "--zelp_rounds", &v))
            g_settings.rounds = std::max(1, std::atoi(v.c_str()));
        else if (TakeFlag(argv[i], "--zelp_unplug_cycles", &v))
            g_settings.unplugCycles = std::max(1, std::atoi(v.c_str()));
        else if (TakeFlag(argv[i], "--zelp_cpu_seconds", &v))
            g_settings.cpuSeconds = std::max(0.5, std::atof(v.c_str()));
        else if (TakeFlag(argv[i], "--zelp_exchange_iterations", &v))
            g_settings.exchangeIterations = std::max(10, std::atoi(v.c_str()));
        else
            rest.push_back(argv[i]);
    }
    // A listing child that outlives a pclose must not stop this process.
    signal(SIGPIPE, SIG_IGN);
    // Must follow the parsing, because the counts are fixed at registration.
    RegisterAll();
    int n = static_cast<int>(rest.size());
    // Added after the count was taken, so the array ends in a null pointer as argv does without
    // counting it as an argument.
    rest.push_back(nullptr);
    benchmark::Initialize(&n, rest.data());
    // Catches misspelt flags from either set before any time is spent on measuring.
    if (benchmark::ReportUnrecognizedArguments(n, rest.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Releases the library and the port explicitly here, not during the destruction of global
    // objects.
    DropWorld();
    // Comes after the last run, when no benchmark adds samples any more.
    WriteSamples();
    return 0;
}
