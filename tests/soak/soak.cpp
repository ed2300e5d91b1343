// Plug-cycle soak: loads the library with dlopen as an application does and
// runs plug/unplug cycles of a virtual device (on another node now and then)
// while application threads call every device function in a loop and one
// thread restarts the library (ZELPInit / ZELPConnect / ZELPFree).
//
//   zelp-ns zelp_soak [--cycles N] [--seconds S] [--threads T] [--seed X]
//                     [--checkpoint-every K] [--margin-ms M] [--library PATH]
//
// It ends after N cycles or S seconds, whichever comes first, and prints a
// table.  Exit status 0 when every check held, 1 when one failed, 77 when no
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
//    report, except that a session started while the presence monitor was
//    still finishing a check of the previous session may have its first
//    connection ended by that check and made again: those re-connections
//    are counted apart and must each follow a session start by at most one
//    monitor check (3.5 s).  So: true reports = plug-ins seen + re-connections
//    after a restart.
//  - every plug-in seen is reported within 10 s of the later of plug and
//    session start;
//  - disconnection: every unplug of a connected device whose session lasts
//    is reported false within 2.7 s + the margin;
//  - data: every successful call returned data that the device sent;
//  - no hang: a watchdog fails the run when a call exceeds its time-out plus
//    the margin;
//  - resources: at every checkpoint (library stopped, device unplugged) the
//    open descriptors and threads are back to their values after dlopen, and
//    after dlclose back to their values before it; resident memory is flat
//    from the second checkpoint on.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "zelp.h"
#include "zelpvdev/device.h"
#include "zelpvdev/port.h"

#ifndef ZELP_SOAK_LIBRARY
#error "ZELP_SOAK_LIBRARY must name the built library"
#endif

namespace
{

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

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

template <typename F> bool Bind(void* handle, const char* name, F& fn)
{
    fn = reinterpret_cast<F>(dlsym(handle, name));
    if (fn == nullptr)
    {
        fprintf(stderr, "soak: symbol %s not found\n", name);
    }
    return fn != nullptr;
}

bool LoadApi(const char* path, Api& api)
{
    api.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (api.handle == nullptr)
    {
        fprintf(stderr, "soak: dlopen %s: %s\n", path, dlerror());
        return false;
    }
    void* h = api.handle;
    return Bind(h, "ZELPInit", api.Init) && Bind(h, "ZELPConnect", api.Connect) &&
           Bind(h, "ZELPFree", api.Free) &&
           Bind(h, "ZELPGetDeviceInformation", api.GetDeviceInformation) &&
           Bind(h, "ZELPGetSerialNumber", api.GetSerialNumber) &&
           Bind(h, "ZELPGetHWInformation", api.GetHWInformation) &&
           Bind(h, "ZELPUpdateSetting", api.UpdateSetting) &&
           Bind(h, "ZELPUpdateSettingEx", api.UpdateSettingEx) &&
           Bind(h, "_Z15ZELPSendCommandPhiS_i", api.SendCommand) &&
           Bind(h, "_Z17ZELPSendCommandExPhiS_Pi", api.SendCommandEx) &&
           Bind(h, "ZELPReadValue", api.ReadValue) && Bind(h, "ZELPGetVersion", api.GetVersion);
}

// --- process resources ---------------------------------------------------------

int CountDir(const char* path)
{
    DIR* dir = opendir(path);
    if (dir == nullptr)
    {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] != '.')
        {
            ++count;
        }
    }
    closedir(dir);
    return count - (strcmp(path, "/proc/self/fd") == 0 ? 1 : 0); // the DIR's own fd
}

int CountFds()
{
    return CountDir("/proc/self/fd");
}

int CountThreads()
{
    return CountDir("/proc/self/task");
}

// Runs a thread that does nothing, joins it and waits (up to 10 s) until it
// has left /proc/self/task: under qemu-user a joined thread stays listed for a
// moment, while the host thread behind it finishes.
void RunThreadUntilGone()
{
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    struct stat info;
    for (int i = 0; i < 10000 && stat(path.c_str(), &info) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

long ResidentKiB()
{
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
    {
        return -1;
    }
    long size = 0;
    long resident = 0;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2)
    {
        resident = -1;
    }
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// --- options -----------------------------------------------------------------

struct Options
{
    long cycles = 20;
    double seconds = 0; // 0: no limit
    int threads = 4;
    unsigned seed = 1;
    int checkpointEvery = 10;
    int marginMs = 2500;
    std::string library = ZELP_SOAK_LIBRARY;
};

void Usage()
{
    fprintf(stderr, "usage: zelp_soak [--cycles N] [--seconds S] [--threads T] [--seed X]\n"
                    "                 [--checkpoint-every K] [--margin-ms M] [--library PATH]\n");
}

bool ParseOptions(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (i + 1 >= argc)
        {
            Usage();
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--cycles")
            o.cycles = std::strtol(value, nullptr, 10);
        else if (arg == "--seconds")
            o.seconds = std::strtod(value, nullptr);
        else if (arg == "--threads")
            o.threads = static_cast<int>(std::strtol(value, nullptr, 10));
        else if (arg == "--seed")
            o.seed = static_cast<unsigned>(std::strtoul(value, nullptr, 0));
        else if (arg == "--checkpoint-every")
            o.checkpointEvery = static_cast<int>(std::strtol(value, nullptr, 10));
        else if (arg == "--margin-ms")
            o.marginMs = static_cast<int>(std::strtol(value, nullptr, 10));
        else if (arg == "--library")
            o.library = value;
        else
        {
            Usage();
            return false;
        }
    }
    if (o.cycles <= 0 || o.threads < 1 || o.checkpointEvery < 1)
    {
        Usage();
        return false;
    }
    return true;
}

// --- shared state ------------------------------------------------------------

std::atomic<bool> g_failed{false};
std::mutex g_printMutex;

void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...)
{
    std::lock_guard<std::mutex> lock(g_printMutex);
    va_list args;
    va_start(args, format);
    fprintf(stderr, "soak: FAIL: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    g_failed = true;
}

// What the application threads and the restart thread have seen.
struct Counters
{
    std::atomic<long> calls{0};
    std::atomic<long> successes{0};
    std::atomic<long> lateReplies{0}; // a success whose reply answered an earlier request
    std::atomic<long> connectOk{0};
    std::atomic<long> connectTimedOut{0};
    std::atomic<long> restarts{0};
    std::atomic<double> maxCallMs{0};      // device calls
    std::atomic<double> maxLifecycleMs{0}; // ZELPInit, ZELPConnect, ZELPFree
};
Counters g_counters;

void NoteCallTime(const char* name, double ms)
{
    const bool lifecycle = strcmp(name, "ZELPInit") == 0 || strcmp(name, "ZELPConnect") == 0 ||
                           strcmp(name, "ZELPFree") == 0;
    std::atomic<double>& max = lifecycle ? g_counters.maxLifecycleMs : g_counters.maxCallMs;
    double seen = max;
    while (ms > seen && !max.compare_exchange_weak(seen, ms))
    {
    }
}

// The device side: plug state and what the device answered.
struct Plug
{
    std::mutex mutex;
    std::condition_variable changed;
    bool plugged = false;
    int node = -1;
    long generation = 0;           // count of plug-ins
    bool identityAnswered = false; // the current plug answered an identity request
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
    long id = 0;
    Clock::time_point startedAt;
    bool connected = false; // last report of this session was true
    long reports = 0;       // reports in this session
    long trueReports = 0;
    long reconnectsAfterRestart = 0;
    long plugInsSeen = 0;
    long seenGeneration = -1; // plug generation already counted as seen
    long connectedGeneration = -1;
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
// 500 ms pauses) after its 1200 ms pause, with room for slow listings.
double kRestartCheckMs = 4500;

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
    if (connected == g_session.connected)
    {
        Fail("session %ld: two %s reports in a row", g_session.id, connected ? "true" : "false");
    }
    if (connected)
    {
        ++g_session.trueReports;
        if (!g_plug.plugged || !g_plug.identityAnswered)
        {
            Fail("session %ld: true report while the device is %s", g_session.id,
                 g_plug.plugged ? "plugged but has answered no identity request" : "unplugged");
        }
        else if (g_session.connectedGeneration == g_plug.generation)
        {
            // A second connection to the same plug: only allowed when the
            // first was ended by a monitor check begun before this session.
            ++g_session.reconnectsAfterRestart;
            if (Ms(g_session.lastFalseAt - g_session.startedAt) > kRestartCheckMs)
            {
                Fail("session %ld: connection ended and made again %.0f ms after the session "
                     "start with the device plugged",
                     g_session.id, Ms(g_session.lastFalseAt - g_session.startedAt));
            }
        }
        g_session.connectedGeneration = g_plug.generation;
    }
    else
    {
        g_session.lastFalseAt = now;
        // With the device still plugged, only a monitor check begun before
        // this session may end the connection.
        if (g_plug.plugged && g_session.connectedGeneration == g_plug.generation &&
            Ms(now - g_session.startedAt) > kRestartCheckMs)
        {
            Fail("session %ld: connection ended %.0f ms after the session start with the device "
                 "plugged",
                 g_session.id, Ms(now - g_session.startedAt));
        }
    }
    g_session.connected = connected;
    g_session.changed.notify_all();
}

// Counts of every session, summed at each session end.
struct Totals
{
    long trueReports = 0;
    long reconnects = 0;
    long plugInsSeen = 0;
    long sessions = 0;
    std::vector<double> connectMs;
    std::vector<double> disconnectMs;
    long disconnectsCut = 0; // unplug followed by a session end before the report
};
Totals g_totals;
std::mutex g_totalsMutex;

// --- watchdog ----------------------------------------------------------------

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

struct CallSlot
{
    std::atomic<int64_t> startedNs{0}; // 0: no call under way
    std::atomic<int> limitMs{0};
    std::atomic<const char*> name{nullptr};
};

class Watchdog
{
  public:
    explicit Watchdog(size_t slots) : m_slots(slots) {}

    CallSlot& Slot(size_t i) { return m_slots[i]; }

    void Start()
    {
        m_thread = std::thread([this] { Run(); });
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cv.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

  private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_cv.wait_for(lock, milliseconds(100), [this] { return m_stop; }))
        {
            const int64_t now = NowNs();
            for (CallSlot& slot : m_slots)
            {
                const int64_t started = slot.startedNs;
                if (started != 0 && (now - started) / 1000000 > slot.limitMs)
                {
                    fprintf(stderr, "soak: FAIL: %s has not returned after %lld ms (limit %d ms)\n",
                            slot.name.load(), static_cast<long long>((now - started) / 1000000),
                            slot.limitMs.load());
                    fflush(stderr);
                    _exit(1);
                }
            }
        }
    }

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

// --- what the device sends ---------------------------------------------------

const zelpvdev::Bytes kIdentity = zelpvdev::defaultIdentityBlock();
const zelpvdev::Bytes kReading = zelpvdev::defaultReadingReply();

// Raw command 7E n0 n1 n2 (a 24-bit counter); the device answers
// 7E ~n0 ~n1 ~n2 A5.
const size_t kRawReplySize = 5;
zelpvdev::Bytes RawReply(const zelpvdev::Bytes& request)
{
    if (request.size() != 4 || request[0] != 0x7E)
        return {};
    return {0x7E, static_cast<uint8_t>(~request[1]), static_cast<uint8_t>(~request[2]),
            static_cast<uint8_t>(~request[3]), 0xA5};
}

// True when `data` is a run of bytes the device sends: a stretch of the
// identity block, of the reading reply, or of raw replies.
bool DeviceCouldSend(const uint8_t* data, size_t size)
{
    auto within = [&](const zelpvdev::Bytes& message)
    {
        if (size == 0)
            return true;
        for (size_t start = 0; start < message.size(); ++start)
        {
            size_t k = 0;
            while (k < size && start + k < message.size() && message[start + k] == data[k])
                ++k;
            if (k == size || (start + k == message.size() && k > 0))
                return true; // matches (a message boundary may follow)
        }
        return false;
    };
    // A raw reply 7E x x x A5 seen from any of its offsets.
    auto rawRun = [&]
    {
        for (size_t offset = 0; offset < kRawReplySize; ++offset)
        {
            const size_t end = kRawReplySize - 1 - offset; // index of its A5 in data
            if ((offset == 0 && size > 0 && data[0] != 0x7E) || (end < size && data[end] != 0xA5))
                continue;
            return true;
        }
        return false;
    };
    return within(kIdentity) || within(kReading) || rawRun();
}

// --- application threads -----------------------------------------------------

struct Expected
{
    MODEL_INFORMATION model;
    HW_INFORMATION hw;
    std::string serial;
};

Expected MakeExpected()
{
    Expected e{};
    const zelpvdev::Bytes& b = kIdentity;
    e.model.chModel1 = static_cast<char>(b[6]);
    e.model.chModel2 = static_cast<char>(b[7]);
    e.model.chModel3 = static_cast<char>(b[8]);
    e.model.chModel4 = static_cast<char>(b[9]);
    e.model.nModel5 = b[11] * 256 + b[12];
    e.model.nModel6 = b[10];
    e.hw.nHW1 = b[14];
    e.hw.nHW2 = b[15];
    e.hw.nHW3 = b[13];
    char text[64];
    snprintf(text, sizeof(text), "T%c%c%02d%02d-%02d%04d", e.model.chModel1, e.model.chModel2,
             e.model.chModel3, e.model.chModel4, e.model.nModel6, e.model.nModel5);
    e.serial = text;
    return e;
}

const Expected g_expected = MakeExpected();
std::mutex g_serialMutex; // the serial text is one shared buffer: callers copy it in turn

// A pause point: the main thread stops every worker at checkpoints.
struct Pause
{
    std::mutex mutex;
    std::condition_variable changed;
    bool requested = false;
    int parked = 0;
    bool stop = false;
};
Pause g_pause;

// Returns false when the worker is to end.
bool PausePoint()
{
    std::unique_lock<std::mutex> lock(g_pause.mutex);
    if (g_pause.requested)
    {
        ++g_pause.parked;
        g_pause.changed.notify_all();
        g_pause.changed.wait(lock, [] { return !g_pause.requested || g_pause.stop; });
        --g_pause.parked;
    }
    return !g_pause.stop;
}

const int kDeviceCallLimitMs = 3000; // lock waits behind the other threads and a probe

void ApplicationThread(const Api& api, CallSlot& slot, unsigned seed, int marginMs)
{
    std::mt19937 rng(seed);
    const int limit = kDeviceCallLimitMs + marginMs;
    uint32_t counter = seed << 16;
    while (PausePoint())
    {
        switch (rng() % 8)
        {
        case 0:
        {
            MODEL_INFORMATION m;
            memset(&m, 0x5A, sizeof(m));
            const int r = Timed(slot, "ZELPGetDeviceInformation", limit,
                                [&] { return api.GetDeviceInformation(&m); });
            const MODEL_INFORMATION zero{};
            if (r != 1)
                Fail("ZELPGetDeviceInformation returned %d", r);
            else if (memcmp(&m, &zero, sizeof(m)) != 0 &&
                     memcmp(&m, &g_expected.model, sizeof(m)) != 0)
                Fail("ZELPGetDeviceInformation: a record the device did not send");
            else if (memcmp(&m, &zero, sizeof(m)) != 0)
                g_counters.successes++;
            break;
        }
        case 1:
        {
            HW_INFORMATION h;
            memset(&h, 0x5A, sizeof(h));
            const int r = Timed(slot, "ZELPGetHWInformation", limit,
                                [&] { return api.GetHWInformation(&h); });
            const HW_INFORMATION zero{};
            if (r != 1)
                Fail("ZELPGetHWInformation returned %d", r);
            else if (memcmp(&h, &zero, sizeof(h)) != 0 &&
                     memcmp(&h, &g_expected.hw, sizeof(h)) != 0)
                Fail("ZELPGetHWInformation: a record the device did not send");
            else if (memcmp(&h, &zero, sizeof(h)) != 0)
                g_counters.successes++;
            break;
        }
        case 2:
        {
            std::lock_guard<std::mutex> lock(g_serialMutex);
            const char* s =
                Timed(slot, "ZELPGetSerialNumber", limit, [&] { return api.GetSerialNumber(); });
            const std::string text = s != nullptr ? s : "(null)";
            if (text != "T" && text != g_expected.serial)
                Fail("ZELPGetSerialNumber: \"%s\"", text.c_str());
            else if (text != "T")
                g_counters.successes++;
            break;
        }
        case 3:
        {
            const int r = Timed(slot, "ZELPUpdateSetting", limit,
                                [&] { return api.UpdateSetting(1, 2, 3, 4); });
            if (r < 0 || r > 2)
                Fail("ZELPUpdateSetting returned %d", r);
            else if (r == 0)
                g_counters.successes++;
            break;
        }
        case 4:
        {
            const int r = Timed(slot, "ZELPUpdateSettingEx", limit,
                                [&] { return api.UpdateSettingEx(1, 2, 3, 4, 5); });
            if (r < 0 || r > 2)
                Fail("ZELPUpdateSettingEx returned %d", r);
            else if (r == 0)
                g_counters.successes++;
            break;
        }
        case 5:
        case 6:
        {
            ++counter;
            unsigned char cmd[4] = {0x7E, static_cast<unsigned char>(counter >> 16),
                                    static_cast<unsigned char>(counter >> 8),
                                    static_cast<unsigned char>(counter)};
            const zelpvdev::Bytes fresh = RawReply(zelpvdev::Bytes(cmd, cmd + 4));
            unsigned char reply[kRawReplySize];
            memset(reply, 0xCC, sizeof(reply));
            int r;
            int length = static_cast<int>(kRawReplySize);
            if (rng() % 2 == 0)
                r = Timed(
                    slot, "ZELPSendCommand", limit,
                    [&]
                    { return api.SendCommand(cmd, 4, reply, static_cast<int>(kRawReplySize)); });
            else
                r = Timed(slot, "ZELPSendCommandEx", limit,
                          [&] { return api.SendCommandEx(cmd, 4, reply, &length); });
            if (r < 0 || r > 2)
                Fail("ZELPSendCommand returned %d", r);
            else if (r == 0)
            {
                if (memcmp(reply, fresh.data(), kRawReplySize) == 0)
                    g_counters.successes++;
                else if (DeviceCouldSend(reply, kRawReplySize))
                    g_counters.lateReplies++;
                else
                    Fail("ZELPSendCommand: success with a reply the device did not send");
            }
            else if (r == 2 && (length < 0 || length > static_cast<int>(kRawReplySize)))
                Fail("ZELPSendCommandEx: received length %d", length);
            break;
        }
        default:
        {
            int f[5] = {-1, -1, -1, -1, -1};
            double v = -1;
            const int r =
                Timed(slot, "ZELPReadValue", limit,
                      [&] { return api.ReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &v); });
            if (r == 0)
            {
                // volatile: on i386 the x87 unit would keep the quotient at
                // extended precision, unequal to the double the library stored.
                const volatile double want =
                    (kReading[25] * 256 + kReading[26]) /
                    ((kReading[1] == 3 || kReading[1] == 4) ? 100.0 : 1000.0);
                bool ok = v == want;
                for (int k = 0; k < 5; ++k)
                    ok = ok && f[k] == kReading[static_cast<size_t>(k) + 1];
                if (!ok)
                    Fail("ZELPReadValue: a reading the device did not send");
                else
                    g_counters.successes++;
            }
            else if (r != 2)
                Fail("ZELPReadValue returned %d", r);
            else if (f[0] != -1 || v != -1)
                Fail("ZELPReadValue: output written on failure");
            break;
        }
        }
        if (api.GetVersion() != ZELP_VERSION)
            Fail("ZELPGetVersion returned %d", api.GetVersion());
    }
}

// --- restart thread ----------------------------------------------------------

void ForeignCallback(bool /*connected*/) {}

void StartSession(const Api& api, CallSlot& slot, int marginMs)
{
    {
        std::lock_guard<std::mutex> plugLock(g_plug.mutex);
        std::lock_guard<std::mutex> lock(g_session.mutex);
        g_session.active = true;
        ++g_session.id;
        g_session.startedAt = Clock::now();
        g_session.connected = false;
        g_session.reports = 0;
        g_session.trueReports = 0;
        g_session.reconnectsAfterRestart = 0;
        g_session.plugInsSeen = 0;
        g_session.seenGeneration = -1;
        g_session.connectedGeneration = -1;
        NoteSeenLocked();
    }
    const bool ok =
        Timed(slot, "ZELPInit", 2000 + marginMs, [&] { return api.Init(OnConnection); });
    if (!ok)
        Fail("ZELPInit returned false");
    g_session.changed.notify_all();
}

// ZELPFree waits for the search pass under way: about 1 s plus a scan.
const int kFreeLimitMs = 3000;

void EndSession(const Api& api, CallSlot& slot, int marginMs)
{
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
        // Let the current session run for a while (most of the time long
        // enough for whole plug cycles).
        const int runMs = 1500 + static_cast<int>(rng() % 9000);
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

// --- the run -----------------------------------------------------------------

struct Checkpoint
{
    long cycle;
    int fds;
    int threads;
    long rssKiB;
};

// Waits until fds and threads come back to the baseline (the presence
// monitor may still be finishing a check with a listing running).
bool WaitBaseline(int fds, int threads, double seconds, int& gotFds, int& gotThreads)
{
    const auto start = Clock::now();
    for (;;)
    {
        gotFds = CountFds();
        gotThreads = CountThreads();
        if (gotFds == fds && gotThreads == threads)
            return true;
        if (Ms(Clock::now() - start) > seconds * 1000)
            return false;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!ParseOptions(argc, argv, opt))
        return 2;
    if (!zelpvdev::privateDevAvailable())
    {
        printf("soak: SKIPPED: no private /dev (run it through tools/vdev/zelp-ns)\n");
        return 77;
    }
    const auto runStart = Clock::now();
    // A thread started and joined first, so that a sanitizer runtime's own
    // helper thread (started with a process's first thread) is part of the
    // baseline.
    RunThreadUntilGone();
    const int fdsBeforeLoad = CountFds();
    const int threadsBeforeLoad = CountThreads();

    Api api;
    if (!LoadApi(opt.library.c_str(), api))
        return 1;

    // The device: one emulated device moved between nodes.
    auto device = std::make_shared<zelpvdev::Device>();
    device->setRawHandler(RawReply);
    device->setInterceptor(
        [](const zelpvdev::Bytes& request) -> std::optional<zelpvdev::Bytes>
        {
            if (zelpvdev::classify(request) == zelpvdev::RequestKind::Identity)
            {
                std::lock_guard<std::mutex> lock(g_plug.mutex);
                g_plug.identityAnswered = true;
            }
            return std::nullopt;
        });
    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> ports;
    for (int node = 0; node < 4; ++node)
        ports.push_back(std::make_unique<zelpvdev::VirtualPort>(node, device, false));

    Watchdog watchdog(static_cast<size_t>(opt.threads) + 2);
    watchdog.Start();

    // Baseline: library loaded and idle, ports made but unplugged, no thread
    // of ours running but the watchdog.
    const int fdsBaseline = CountFds();
    const int threadsBaseline = CountThreads();
    CallSlot& mainSlot = watchdog.Slot(static_cast<size_t>(opt.threads) + 1);

    std::vector<Checkpoint> checkpoints;
    std::mt19937 rng(opt.seed);
    std::vector<std::thread> workers;
    auto startWorkers = [&]
    {
        g_pause.requested = false;
        StartSession(api, mainSlot, opt.marginMs);
        for (int t = 0; t < opt.threads; ++t)
            workers.emplace_back(ApplicationThread, std::cref(api),
                                 std::ref(watchdog.Slot(static_cast<size_t>(t))),
                                 opt.seed * 31u + static_cast<unsigned>(t), opt.marginMs);
        workers.emplace_back(RestartThread, std::cref(api),
                             std::ref(watchdog.Slot(static_cast<size_t>(opt.threads))),
                             opt.seed * 77u, opt.marginMs);
    };
    // Stops and joins every worker, then ends the session.
    auto stopWorkers = [&](bool forGood)
    {
        {
            std::lock_guard<std::mutex> lock(g_pause.mutex);
            g_pause.requested = true;
            g_pause.stop = true;
        }
        g_pause.changed.notify_all();
        for (std::thread& w : workers)
            w.join();
        workers.clear();
        {
            std::lock_guard<std::mutex> lock(g_pause.mutex);
            g_pause.stop = forGood;
            g_pause.requested = false;
        }
        EndSession(api, mainSlot, opt.marginMs);
    };
    auto checkpoint = [&](long cycle)
    {
        // The emulator keeps a record of every request and answer: drop it,
        // so that resident memory shows the library alone.
        device->clearLog();
        int fds = 0;
        int threads = 0;
        if (!WaitBaseline(fdsBaseline, threadsBaseline, 8.0, fds, threads))
            Fail("checkpoint at cycle %ld: %d descriptors (baseline %d), %d threads (baseline %d)",
                 cycle, fds, fdsBaseline, threads, threadsBaseline);
        // A run that ends on a checkpoint's cycle checks again after the
        // last stop; the table keeps the later figures.
        if (!checkpoints.empty() && checkpoints.back().cycle == cycle)
            checkpoints.pop_back();
        checkpoints.push_back({cycle, fds, threads, ResidentKiB()});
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
        }
        ports[static_cast<size_t>(node)]->unplug();
        {
            const double boundMs = 2700.0 + opt.marginMs;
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
            stopWorkers(false);
            checkpoint(cycle + 1);
            startWorkers();
        }
    }
    stopWorkers(true);
    checkpoint(cycle);
    watchdog.Stop();
    ports.clear();
    device.reset();

    // Unload: the presence monitor ends, nothing of the library is left.
    dlclose(api.handle);
    int fdsAfter = 0;
    int threadsAfter = 0;
    if (!WaitBaseline(fdsBeforeLoad, threadsBeforeLoad, 5.0, fdsAfter, threadsAfter))
        Fail("after dlclose: %d descriptors (before dlopen %d), %d threads (before dlopen %d)",
             fdsAfter, fdsBeforeLoad, threadsAfter, threadsBeforeLoad);

    // Resident memory: flat from the second checkpoint on (the first one
    // includes the allocator's and the emulator's warm-up).
    long rssGrowth = 0;
    if (checkpoints.size() >= 3)
        rssGrowth = checkpoints.back().rssKiB - checkpoints[1].rssKiB;
    const long rssLimitKiB = 2048;
    if (rssGrowth > rssLimitKiB)
        Fail("resident memory grew by %ld KiB between checkpoints", rssGrowth);

    const double seconds = Ms(Clock::now() - runStart) / 1000.0;
    printf(
        "\nzelp soak: %ld cycles in %.0f s (%.1f s per cycle), %d application threads, seed %u\n",
        cycle, seconds, cycle > 0 ? seconds / static_cast<double>(cycle) : 0.0, opt.threads,
        opt.seed);
    printf("  %-44s %s\n", "check", "result");
    printf("  %-44s %ld = %ld + %ld  %s\n", "true reports = plug-ins seen + re-connections",
           g_totals.trueReports, g_totals.plugInsSeen, g_totals.reconnects,
           g_totals.trueReports == g_totals.plugInsSeen + g_totals.reconnects ? "ok" : "FAIL");
    printf("  %-44s %ld (%ld restarts, ZELPConnect %ld ok / %ld timed out)\n", "sessions",
           g_totals.sessions, g_counters.restarts.load(), g_counters.connectOk.load(),
           g_counters.connectTimedOut.load());
    printf("  %-44s median %.0f ms, max %.0f ms\n", "plug-in to true report",
           Percentile(g_totals.connectMs, 0.5), Percentile(g_totals.connectMs, 1.0));
    printf("  %-44s median %.0f ms, max %.0f ms (bound %d ms), %zu measured, %ld cut by a "
           "restart\n",
           "unplug to false report", Percentile(g_totals.disconnectMs, 0.5),
           Percentile(g_totals.disconnectMs, 1.0), 2700 + opt.marginMs,
           g_totals.disconnectMs.size(), g_totals.disconnectsCut);
    printf("  %-44s %ld calls, %ld with device data, %ld late replies, 0 garbage%s\n",
           "device calls", g_counters.calls.load(), g_counters.successes.load(),
           g_counters.lateReplies.load(), g_failed ? " (see failures)" : "");
    printf("  %-44s max %.0f ms (watchdog %d ms)\n", "longest device call",
           g_counters.maxCallMs.load(), kDeviceCallLimitMs + opt.marginMs);
    printf("  %-44s max %.0f ms\n", "longest ZELPInit/ZELPConnect/ZELPFree",
           g_counters.maxLifecycleMs.load());
    for (const Checkpoint& c : checkpoints)
        printf("  %-44s fds %d/%d, threads %d/%d, RSS %ld KiB\n",
               ("checkpoint after cycle " + std::to_string(c.cycle)).c_str(), c.fds, fdsBaseline,
               c.threads, threadsBaseline, c.rssKiB);
    printf("  %-44s %ld KiB (limit %ld KiB)\n", "RSS growth from checkpoint 2", rssGrowth,
           rssLimitKiB);
    printf("  %-44s fds %d/%d, threads %d/%d\n", "after dlclose", fdsAfter, fdsBeforeLoad,
           threadsAfter, threadsBeforeLoad);
    printf("  %-44s %s\n", "result", g_failed ? "FAILED" : "passed");
    return g_failed ? 1 : 0;
}
