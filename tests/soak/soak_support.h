// What the soaks share: the library loaded with dlopen as an application
// does, the process's descriptors, threads and resident memory, a watchdog
// over every library call, the application threads that call every device
// function and check what comes back, and the closing tables (leaks and
// latency distributions).  tests/soak/soak.cpp runs it on the virtual
// device, tests/soak/kernel_soak.cpp on the real driver in the kernel VM.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zelp.h"
#include "zelpvdev/device.h"

namespace soak
{

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d);

// --- options -----------------------------------------------------------------

// The options both soaks take; each soak sets its own defaults.
struct CommonOptions
{
    long cycles = 0;
    int threads = 0;
    unsigned seed = 1;
    int checkpointEvery = 0;
    int marginMs = 0;
    bool strict = true; // --lenient clears it
    std::string library;
};

// Parses --cycles, --threads, --seed, --checkpoint-every, --margin-ms,
// --library and --lenient into `o`; any other option with a value goes to
// `other`, which returns false for one it does not know.  False on an
// unknown option, a missing value, or a count below one.
bool ParseCommonOptions(
    int argc, char** argv, CommonOptions& o,
    const std::function<bool(const std::string& name, const char* value)>& other);

// --- the library, as dlsym finds it ------------------------------------------

struct Api
{
    void* handle = nullptr;
    bool (*Init)(ZELP_CONNECTION_CALLBACK) = nullptr;
    int (*Connect)(int, unsigned) = nullptr;
    void (*Free)() = nullptr;
    int (*GetDeviceInformation)(MODEL_INFORMATION*) = nullptr;
    const char* (*GetSerialNumber)() = nullptr;
    int (*GetHWInformation)(HW_INFORMATION*) = nullptr;
    int (*UpdateSetting)(int, int, int, int) = nullptr;
    int (*UpdateSettingEx)(int, int, int, int, int) = nullptr;
    int (*SendCommand)(unsigned char*, int, unsigned char*, int) = nullptr;
    int (*SendCommandEx)(unsigned char*, int, unsigned char*, int*) = nullptr;
    int (*ReadValue)(int*, int*, int*, int*, int*, double*) = nullptr;
    int (*GetVersion)() = nullptr;
};

bool LoadApi(const char* path, Api& api);

// --- process resources -------------------------------------------------------

int CountFds();
int CountThreads();
// Runs a thread that does nothing, joins it and waits (up to 10 s) until it
// has left /proc/self/task: under qemu-user a joined thread stays listed for a
// moment, while the host thread behind it finishes.
void RunThreadUntilGone();
long ResidentKiB();
// The same figures of another process ("self" for this one), from /proc.
int CountThreadsOf(const std::string& pid);
long ResidentKiBOf(const std::string& pid);
// Threads come and go at every restart, and each new one may get an
// allocator arena of its own (up to eight per core) whose touched pages stay
// resident: with two arenas, resident memory measures what is in use.  Call
// first thing in main.
void LimitAllocatorArenas();
// Waits until fds and threads come back to the baseline (the presence
// monitor may still be finishing a check with a listing running).
bool WaitBaseline(int fds, int threads, double seconds, int& gotFds, int& gotThreads);

// --- failures and counters ---------------------------------------------------

extern std::atomic<bool> g_failed;
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints a line at once (progress of a long run).
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the application threads and the lifecycle calls have seen.
struct Counters
{
    std::atomic<long> calls{0};
    std::atomic<long> successes{0};
    std::atomic<long> lateReplies{0}; // a success whose reply answered an earlier request
    std::atomic<long> garbage{0};     // a success with bytes the device never sent
    std::atomic<long> connectOk{0};
    std::atomic<long> connectTimedOut{0};
    std::atomic<long> restarts{0};
    std::atomic<long> trueReports{0};
    std::atomic<long> falseReports{0};
    std::atomic<double> maxCallMs{0};      // device calls
    std::atomic<double> maxLifecycleMs{0}; // ZELPInit, ZELPConnect, ZELPFree
};
extern Counters g_counters;

// With `strict`, a late reply fails the run; otherwise it is counted.
extern bool g_lateRepliesFail;

// --- watchdog ----------------------------------------------------------------

int64_t NowNs();
void NoteCallTime(const char* name, double ms);

struct CallSlot
{
    std::atomic<int64_t> startedNs{0}; // 0: no call under way
    std::atomic<int> limitMs{0};
    std::atomic<const char*> name{nullptr};
};

// Ends the process with a failure when a call exceeds its limit.
class Watchdog
{
  public:
    explicit Watchdog(size_t slots) : m_slots(slots) {}
    CallSlot& Slot(size_t i) { return m_slots[i]; }
    void Start();
    void Stop();

  private:
    void Run();

    std::vector<CallSlot> m_slots;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_stop = false;
};

// Times one library call under the watchdog.
template <typename F> auto Timed(CallSlot& slot, const char* name, int limitMs, F&& call)
{
    slot.name = name;
    slot.limitMs = limitMs;
    const auto start = Clock::now();
    slot.startedNs = NowNs();
    auto result = call();
    slot.startedNs = 0;
    NoteCallTime(name, Ms(Clock::now() - start));
    g_counters.calls++;
    return result;
}

// ZELPFree waits for the search pass under way: about 1 s plus a scan.
constexpr int kFreeLimitMs = 3000;
// Lock waits behind the other threads and a probe.
constexpr int kDeviceCallLimitMs = 3000;

// --- what the device sends ---------------------------------------------------

// Raw command 7E n0 n1 n2 (a 24-bit counter); the device answers
// 7E ~n0 ~n1 ~n2 A5.  Give it to the device with setRawHandler.
zelpvdev::Bytes RawReply(const zelpvdev::Bytes& request);

// --- application threads -----------------------------------------------------

// A pause point: the main thread stops every worker at checkpoints.
struct Pause
{
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
    int parked = 0;
    bool stop = false;
};
extern Pause g_pause;

// Returns false when the worker is to end.
bool PausePoint();

// Calls every device function in a loop until PausePoint() says to end,
// and checks that every success returned what the device sent.
void ApplicationThread(const Api& api, CallSlot& slot, unsigned seed, int marginMs);

// Starts `threads` application threads, thread t in watchdog slot t.
void StartApplicationThreads(std::vector<std::thread>& workers, const Api& api, Watchdog& watchdog,
                             int threads, unsigned seed, int marginMs);
// Asks every worker to end at its next pause point and joins them all; the
// pause state is then ready for the next start.
void JoinWorkers(std::vector<std::thread>& workers);

// The emulated device of the soaks: raw commands answered by RawReply, and
// `onIdentity` called for every identity request it sees.
std::shared_ptr<zelpvdev::Device> MakeDevice(void (*onIdentity)());

// --- the closing tables ------------------------------------------------------

struct Checkpoint
{
    long cycle;
    int fds;
    int threads;
    long rssKiB;
};

// A rise of the floor of resident memory beyond this fails a soak.
constexpr long kRssGrowthLimitKiB = 2048;

// How far the floor of resident memory rose from the earlier half of the
// checkpoints to the later, the first one (with the warm-up) left out; 0
// with fewer than three.
long RssFloorGrowthKiB(const std::vector<Checkpoint>& checkpoints);

// The leak table: descriptors, threads and resident memory at every
// checkpoint, against the baseline taken with the library loaded and idle.
class Resources
{
  public:
    // Before the library is loaded: the figures dlclose must come back to.
    void SetBeforeLoad() { fdsBeforeLoad_ = CountFds(), threadsBeforeLoad_ = CountThreads(); }
    void SetBaseline() { fdsBaseline_ = CountFds(), threadsBaseline_ = CountThreads(); }
    // Library stopped: waits for the baseline, records the checkpoint and
    // prints a progress line.
    void Take(long cycle, long cycles, Clock::time_point runStart);
    // After dlclose: back to the figures before dlopen.
    void AfterUnload();
    // Fails the run when the floor of resident memory rose beyond the limit
    // from the earlier half of the checkpoints to the later (the first one,
    // with the warm-up, left out).
    void CheckGrowth();
    void Print() const;
    // The same figures as lines of the figures file (see WriteSamples).
    void Write(FILE* out) const;

  private:
    int fdsBeforeLoad_ = 0;
    int threadsBeforeLoad_ = 0;
    int fdsBaseline_ = 0;
    int threadsBaseline_ = 0;
    int fdsAfter_ = 0;
    int threadsAfter_ = 0;
    long rssGrowth_ = 0;
    std::vector<Checkpoint> checkpoints_;
};

// The first steps of a soak: limits the allocator's arenas, runs a thread
// first (so that a sanitizer runtime's own helper thread, started with a
// process's first thread, is part of the baseline), takes the figures before
// dlopen and loads the library.  False when it cannot be loaded.
bool Begin(const std::string& library, Api& api, Resources& resources);

// One row of a latency distribution: min / median / p90 / max.
void PrintDistribution(const char* label, const std::vector<double>& ms, const std::string& note);
// The rows of the device calls: counts, late replies, garbage, longest calls.
void PrintCalls(int marginMs);
void PrintResult();

double Percentile(std::vector<double> v, double p);

// The figures file of a soak (--figures FILE), read by
// tests/soak/parallel_soak.py to merge the figures of several soaks: one
// figure a line, its name and then its values, separated by spaces.  A
// distribution is one line per sample, "name ms".
void WriteSamples(FILE* out, const char* name, const std::vector<double>& ms);

} // namespace soak
