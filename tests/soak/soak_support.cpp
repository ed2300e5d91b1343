/*
 * Drives a device library, loaded at run time, from several threads at once and checks that its
 * answers are ones the emulated device could have sent. Begin loads the library;
 * StartApplicationThreads gives each worker its own watchdog slot; JoinWorkers ends the workers
 * through g_pause before resources are compared with their baselines. Workers share g_counters and
 * report wrong results through Fail, which sets g_failed and lets the run continue, whereas a call
 * that overruns its limit makes the watchdog end the process. The print functions at the end show
 * what has been gathered, so they belong after the checks.
 */
#include "soak_support.h"

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace soak
{

using std::chrono::milliseconds;

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Returns false for an option without a value, for a name that `other` rejects, or when the final
// values are out of range. Options read before the failure have already been stored in `o`.
bool ParseCommonOptions(
    int argc, char** argv, CommonOptions& o,
    const std::function<bool(const std::string& name, const char* value)>& other)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        // The one option without a value, so it is handled before the next argument is consumed.
        if (arg == "--lenient")
        {
            o.strict = false;
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const char* value = argv[++i];
        // Text that is not a number converts to 0: "--cycles abc" is caught by the range check at
        // the end. The seed is read with base 0, so "0x10" means 16 and "010" means 8.
        if (arg == "--cycles")
            o.cycles = std::strtol(value, nullptr, 10);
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
        else if (!other(arg, value))
            return false;
    }
    // Checked once after the loop, so values the caller put in `o` beforehand must satisfy it as
    // well.
    return o.cycles > 0 && o.threads >= 1 && o.checkpointEvery >= 1;
}

// The pointer type is deduced from the field of Api, and the cast is unchecked: a field whose type
// differs from the exported function would still bind and then misbehave when called.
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
    // RTLD_NOW makes an unresolved function fail here rather than at its first call in the middle
    // of a run; RTLD_LOCAL keeps the library's symbols from resolving references in libraries
    // loaded later.
    api.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (api.handle == nullptr)
    {
        fprintf(stderr, "soak: dlopen %s: %s\n", path, dlerror());
        return false;
    }
    void* h = api.handle;
    // Stops at the first missing symbol and leaves the remaining pointers as they were, with
    // api.handle still set. The two names starting with _Z are C++ mangled and encode the
    // parameter types: ZELPSendCommand ends in an int, ZELPSendCommandEx in an int pointer. A
    // changed signature in the library therefore shows up as a missing symbol.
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
        // Skips "." and "..", which are not descriptors or threads.
        if (entry->d_name[0] != '.')
        {
            ++count;
        }
    }
    closedir(dir);
    // With three descriptors open, /proc/self/fd lists four entries while it is being read, and
    // the result is 3. The correction depends on this exact path, so the same directory under
    // another spelling would count one too many.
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

// Runs one short thread so that whatever the process sets up for its first thread is in place
// before resources are counted. join() can return slightly before the kernel drops the thread's
// entry under /proc, hence the wait for that entry to vanish; it gives up after 10000 tries, about
// ten seconds.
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
    return ResidentKiBOf("self");
}

int CountThreadsOf(const std::string& pid)
{
    return CountDir(("/proc/" + pid + "/task").c_str());
}

// The second figure in statm is the resident size in pages. With 4096-byte pages, 2500 pages give
// 2500 * 4 = 10000 KiB. A file that cannot be opened gives -1.
long ResidentKiBOf(const std::string& pid)
{
    FILE* f = fopen(("/proc/" + pid + "/statm").c_str(), "r");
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
// --- shared state ------------------------------------------------------------

std::atomic<bool> g_failed{false};
// When false, a late reply is only counted; when true, it also fails the run. It is a plain bool
// read by the workers, so set it before they start.
bool g_lateRepliesFail = false;
Counters g_counters;
std::mutex g_printMutex;

// Declared separately because GCC does not accept the attribute on a definition. It lets the
// compiler check the arguments against the format string.
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Fail(const char* format, ...)
{
    // Keeps the three writes together as one line when several threads fail at once. The mutex is
    // not recursive, so neither Fail nor Say may be called by a thread that holds it.
    std::lock_guard<std::mutex> lock(g_printMutex);
    va_list args;
    va_start(args, format);
    fprintf(stderr, "soak: FAIL: ");
    vfprintf(stderr, format, args);
    fprintf(stderr, "\n");
    va_end(args);
    g_failed = true;
}

void NoteCallTime(const char* name, double ms)
{
    // Start and stop calls have a maximum of their own, so that a slow one does not hide the
    // longest device call.
    const bool lifecycle = strcmp(name, "ZELPInit") == 0 || strcmp(name, "ZELPConnect") == 0 ||
                           strcmp(name, "ZELPFree") == 0;
    std::atomic<double>& max = lifecycle ? g_counters.maxLifecycleMs : g_counters.maxCallMs;
    double seen = max;
    // Lock-free maximum. A failed exchange reloads `seen`: with ms 40 and seen 30, if another
    // thread stores 50 first, seen becomes 50 and the loop ends without lowering the maximum.
    while (ms > seen && !max.compare_exchange_weak(seen, ms))
    {
    }
}

// --- watchdog ----------------------------------------------------------------

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

void Watchdog::Start()
{
    m_thread = std::thread([this] { Run(); });
}

void Watchdog::Stop()
{
    {
        // The flag changes under the mutex so that Run cannot test it, miss the notification and
        // then go to sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cv.notify_all();
    // Makes Stop harmless when Start was not called or the thread has already been joined.
    if (m_thread.joinable())
        m_thread.join();
}

void Watchdog::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Wakes every 100 ms to scan the slots and leaves as soon as m_stop is set. An overrun is thus
    // noticed up to about 100 ms after the limit passes.
    while (!m_cv.wait_for(lock, milliseconds(100), [this] { return m_stop; }))
    {
        const int64_t now = NowNs();
        for (CallSlot& slot : m_slots)
        {
            const int64_t started = slot.startedNs;
            // A start time of 0 marks an idle slot. A call that begins after `now` was read gives
            // a negative age and does not trip the limit. Whole milliseconds are compared, so a
            // limit of 5000 trips from 5001 on.
            if (started != 0 && (now - started) / 1000000 > slot.limitMs)
            {
                fprintf(stderr, "soak: FAIL: %s has not returned after %lld ms (limit %d ms)\n",
                        slot.name.load(), static_cast<long long>((now - started) / 1000000),
                        slot.limitMs.load());
                fflush(stderr);
                // The stuck thread cannot be joined, so the process ends at once, without static
                // destructors or exit handlers. _exit does not flush stdio either, which is why
                // stderr is flushed first.
                _exit(1);
            }
        }
    }
}

// --- what the device sends ---------------------------------------------------

const zelpvdev::Bytes kIdentity = zelpvdev::defaultIdentityBlock();
const zelpvdev::Bytes kReading = zelpvdev::defaultReadingReply();

const size_t kRawReplySize = 5;
// Inverts the three payload bytes so that a reply can be matched to its request: 7E 3E 00 01 is
// answered with 7E C1 FF FE A5. Any other length or first byte gives an empty reply.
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
    // Tries each starting offset in the message. Data that runs past the end of the message is
    // accepted on the part that matched, since the bytes of another message may follow; those
    // later bytes are not compared.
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

// Decodes the identity block independently of the library, giving the workers something to compare
// with. Two-byte numbers are high byte first: b[11] = 1 and b[12] = 2 give 258, which the serial
// text prints as 0258.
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

// Built from kIdentity, which must stay above it: globals within one source file are initialised
// in order of definition. The workers only read it, so it needs no lock.
const Expected g_expected = MakeExpected();
std::mutex g_serialMutex; // the serial text is one shared buffer: callers copy it in turn

// Its flags are read and written under its own mutex. `requested` alone parks the workers; `stop`
// ends them, whether parked or not.
Pause g_pause;

// Returns false when the worker is to end.
bool PausePoint()
{
    // Workers come here only between library calls, so a parked worker is not inside the library.
    // The one condition variable serves both directions: a worker announces that it has parked,
    // then waits on it to be released.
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

void ApplicationThread(const Api& api, CallSlot& slot, unsigned seed, int marginMs)
{
    std::mt19937 rng(seed);
    const int limit = kDeviceCallLimitMs + marginMs;
    // The seed's low byte lands in the first payload byte of the commands, so threads with
    // neighbouring seeds send different requests. For seed 62 the first command is 7E 3E 00 01.
    // After 65535 commands the count carries into that byte.
    uint32_t counter = seed << 16;
    while (PausePoint())
    {
        switch (rng() % 8)
        {
        case 0:
        {
            MODEL_INFORMATION m;
            // Filled with a non-zero pattern so that bytes the call leaves untouched cannot pass
            // for an all-zero record.
            memset(&m, 0x5A, sizeof(m));
            const int r = Timed(slot, "ZELPGetDeviceInformation", limit,
                                [&] { return api.GetDeviceInformation(&m); });
            const MODEL_INFORMATION zero{};
            // Three outcomes: a result other than 1 fails, an all-zero record is accepted as no
            // data, and anything else must equal the expected record. Only the last is counted as
            // a success. ZELPGetHWInformation is judged the same way.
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
            // Taken before Timed, so waiting for another thread's turn is not measured as part of
            // this call.
            std::lock_guard<std::mutex> lock(g_serialMutex);
            const char* s =
                Timed(slot, "ZELPGetSerialNumber", limit, [&] { return api.GetSerialNumber(); });
            // A null pointer becomes ordinary text that fails the comparison below, instead of
            // undefined behaviour in the string constructor. A bare "T" is accepted but not
            // counted as a success.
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
            // Results 0 to 2 are all allowed here, but only 0 counts as a success.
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
            // The right reply starts with 7E, so a call that reports success without writing the
            // buffer is not taken for one that answered.
            memset(reply, 0xCC, sizeof(reply));
            int r;
            // Only ZELPSendCommandEx gets this variable. After a plain ZELPSendCommand it still
            // holds 5, so the length check on result 2 passes for both variants.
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
                // Separates the reply to this very request from one that belongs to earlier
                // traffic and from bytes the device could not have produced. The order matters, as
                // DeviceCouldSend would accept the right reply too.
                if (memcmp(reply, fresh.data(), kRawReplySize) == 0)
                    g_counters.successes++;
                else if (DeviceCouldSend(reply, kRawReplySize))
                {
                    g_counters.lateReplies++;
                    if (g_lateRepliesFail)
                        Fail("ZELPSendCommand: success with the reply to an earlier request");
                }
                else
                {
                    g_counters.garbage++;
                    Fail("ZELPSendCommand: success with a reply the device did not send");
                }
            }
            else if (r == 2 && (length < 0 || length > static_cast<int>(kRawReplySize)))
                Fail("ZELPSendCommandEx: received length %d", length);
            break;
        }
        default:
        {
            // The -1 values show whether the call wrote anything: on result 2, f[0] and v must
            // still hold them.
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
                // An exact comparison is intended. If bytes 25 and 26 are 1 and 44, the raw value
                // is 300, which is 3.0 when byte 1 is 3 or 4 and 0.3 otherwise. The five integers
                // must equal bytes 1 to 5 of the reply.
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

// Polls because descriptors and threads can disappear a little after the call that released them.
// The counts must match exactly, so too few is a mismatch as well. The last counts seen are handed
// back in both cases, for the caller's message.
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

// Takes a copy because it sorts. The result is a measured value, not an interpolation: for ten
// values, p = 0.5 picks index 5, and p = 1.0 gives index 10, which is clamped to 9. An empty list
// gives 0.
double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[i];
}

// The seed is spread so that nearby run seeds do not share worker seeds for up to 31 threads: seed
// 2 gives 62, 63, 64 and seed 3 starts at 93. Workers hold references to `api` and to their slots,
// so both must outlive JoinWorkers.
void StartApplicationThreads(std::vector<std::thread>& workers, const Api& api, Watchdog& watchdog,
                             int threads, unsigned seed, int marginMs)
{
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(ApplicationThread, std::cref(api),
                             std::ref(watchdog.Slot(static_cast<size_t>(t))),
                             seed * 31u + static_cast<unsigned>(t), marginMs);
}

void JoinWorkers(std::vector<std::thread>& workers)
{
    {
        // Both flags are set under one lock, so a worker arriving at PausePoint now passes
        // straight through and ends, while parked ones are woken.
        std::lock_guard<std::mutex> lock(g_pause.mutex);
        g_pause.requested = true;
        g_pause.stop = true;
    }
    g_pause.changed.notify_all();
    for (std::thread& w : workers)
        w.join();
    workers.clear();
    // Cleared only after the joins; a worker that had not yet seen `stop` would otherwise keep
    // running. Clearing them lets the next set of workers start.
    std::lock_guard<std::mutex> lock(g_pause.mutex);
    g_pause.stop = false;
    g_pause.requested = false;
}

// `onIdentity` is called without a null check, so a function must be given. The interceptor only
// observes identity requests and supplies no reply of its own.
std::shared_ptr<zelpvdev::Device> MakeDevice(void (*onIdentity)())
{
    auto device = std::make_shared<zelpvdev::Device>();
    device->setRawHandler(RawReply);
    device->setInterceptor(
        [onIdentity](const zelpvdev::Bytes& request) -> std::optional<zelpvdev::Bytes>
        {
            if (zelpvdev::classify(request) == zelpvdev::RequestKind::Identity)
                onIdentity();
            return std::nullopt;
        });
    return device;
}

void Say(const char* format, ...)
{
    std::lock_guard<std::mutex> lock(g_printMutex);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    printf("\n");
    // Shows progress at once when stdout is a file or pipe, and keeps the line from being lost if
    // the watchdog ends the process with _exit.
    fflush(stdout);
}

// By default glibc adds arenas as more threads allocate, which would make resident memory depend
// on thread timing. The cap must be set before the threads start.
void LimitAllocatorArenas()
{
    mallopt(M_ARENA_MAX, 2);
}

// The order matters: the allocator cap and the first thread come before the counts, and the counts
// before dlopen, so that later differences can be put down to the library.
bool Begin(const std::string& library, Api& api, Resources& resources)
{
    LimitAllocatorArenas();
    RunThreadUntilGone();
    resources.SetBeforeLoad();
    return LoadApi(library.c_str(), api);
}

void Resources::Take(long cycle, long cycles, Clock::time_point runStart)
{
    // Memory freed by the threads just joined (and by the emulator's log)
    // stays in the allocator's arenas until trimmed: give it back, so that
    // resident memory shows what is still in use.
    malloc_trim(0);
    int fds = 0;
    int threads = 0;
    // A mismatch is reported after eight seconds, but the checkpoint is still recorded with the
    // counts last seen.
    if (!WaitBaseline(fdsBaseline_, threadsBaseline_, 8.0, fds, threads))
        Fail("checkpoint at cycle %ld: %d descriptors (baseline %d), %d threads (baseline %d)",
             cycle, fds, fdsBaseline_, threads, threadsBaseline_);
    // A run that ends on a checkpoint's cycle checks again after the last
    // stop; the table keeps the later figures.
    if (!checkpoints_.empty() && checkpoints_.back().cycle == cycle)
        checkpoints_.pop_back();
    checkpoints_.push_back({cycle, fds, threads, ResidentKiB()});
    Say("soak: cycle %ld/%ld, %.0f s, fds %d/%d, threads %d/%d, RSS %ld KiB, reports %ld true / "
        "%ld false%s",
        cycle, cycles, Ms(Clock::now() - runStart) / 1000, fds, fdsBaseline_, threads,
        threadsBaseline_, checkpoints_.back().rssKiB, g_counters.trueReports.load(),
        g_counters.falseReports.load(), g_failed ? " (failures so far)" : "");
}

// Meant to run after dlclose: it compares with the counts taken before the library was loaded, not
// with the loaded-and-idle baseline that Take uses.
void Resources::AfterUnload()
{
    if (!WaitBaseline(fdsBeforeLoad_, threadsBeforeLoad_, 5.0, fdsAfter_, threadsAfter_))
        Fail("after dlclose: %d descriptors (before dlopen %d), %d threads (before dlopen %d)",
             fdsAfter_, fdsBeforeLoad_, threadsAfter_, threadsBeforeLoad_);
}

long RssFloorGrowthKiB(const std::vector<Checkpoint>& checkpoints)
{
    // Resident memory swings by a megabyte or two from one checkpoint to the
    // next (the stacks of joined threads stay cached, as deep as they went);
    // a leak raises its floor.  So the lowest figure of the later half of
    // the checkpoints is compared with the lowest of the earlier half, the
    // first checkpoint (warm-up) left out.
    if (checkpoints.size() < 3)
        return 0;
    const auto lowest = [](auto from, auto to)
    {
        return std::min_element(from, to,
                                [](const Checkpoint& a, const Checkpoint& b)
                                { return a.rssKiB < b.rssKiB; })
            ->rssKiB;
    };
    // Seven checkpoints give indexes 1 to 3 and 4 to 6. With 5000, 5200, 5100 and then 5300, 5150,
    // 5400 KiB, the growth is 5150 - 5000 = 150. A falling floor gives a negative number, which
    // passes the limit check.
    const auto mid = checkpoints.begin() + 1 + static_cast<long>(checkpoints.size() - 1) / 2;
    return lowest(mid, checkpoints.end()) - lowest(checkpoints.begin() + 1, mid);
}

// Must run before Print and Write, which show the stored growth. Growth equal to the limit still
// passes.
void Resources::CheckGrowth()
{
    rssGrowth_ = RssFloorGrowthKiB(checkpoints_);
    if (rssGrowth_ > kRssGrowthLimitKiB)
        Fail("resident memory grew by %ld KiB between checkpoints", rssGrowth_);
}

void Resources::Print() const
{
    printf("  leaks (checkpoints: library stopped; baseline: library loaded\n"
           "  and idle; after dlclose: as before dlopen)\n");
    printf("  %-44s %9s %9s %10s\n", "", "fds", "threads", "RSS KiB");
    printf("  %-44s %9d %9d %10s\n", "baseline", fdsBaseline_, threadsBaseline_, "");
    for (const Checkpoint& c : checkpoints_)
        printf("  %-44s %9d %9d %10ld\n",
               ("checkpoint after cycle " + std::to_string(c.cycle)).c_str(), c.fds, c.threads,
               c.rssKiB);
    printf("  %-44s %9d %9d %10s\n", "after dlclose", fdsAfter_, threadsAfter_, "");
    printf("  %-44s %9d %9d %10s\n", "before dlopen", fdsBeforeLoad_, threadsBeforeLoad_, "");
    printf("  %-44s %ld KiB (limit %ld KiB)\n", "RSS growth (floor, later half)", rssGrowth_,
           kRssGrowthLimitKiB);
}

// The same figures as Print, as plain lines that each begin with a keyword, for reading by a
// program. A checkpoint line holds cycle, descriptors, threads and resident KiB. The caller keeps
// ownership of `out`.
void Resources::Write(FILE* out) const
{
    fprintf(out, "baseline %d %d\n", fdsBaseline_, threadsBaseline_);
    for (const Checkpoint& c : checkpoints_)
        fprintf(out, "checkpoint %ld %d %d %ld\n", c.cycle, c.fds, c.threads, c.rssKiB);
    fprintf(out, "after_dlclose %d %d\n", fdsAfter_, threadsAfter_);
    fprintf(out, "before_dlopen %d %d\n", fdsBeforeLoad_, threadsBeforeLoad_);
    fprintf(out, "rss_growth_kib %ld\n", rssGrowth_);
}

void WriteSamples(FILE* out, const char* name, const std::vector<double>& ms)
{
    for (const double v : ms)
        fprintf(out, "%s %.3f\n", name, v);
}

void PrintDistribution(const char* label, const std::vector<double>& ms, const std::string& note)
{
    if (ms.empty())
    {
        printf("  %-44s none measured%s%s\n", label, note.empty() ? "" : ", ", note.c_str());
        return;
    }
    printf("  %-44s min %.0f / median %.0f / p90 %.0f / max %.0f ms, %zu measured%s%s\n", label,
           Percentile(ms, 0.0), Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 1.0),
           ms.size(), note.empty() ? "" : ", ", note.c_str());
}

void PrintCalls(int marginMs)
{
    printf("  %-44s %ld calls, %ld with device data\n", "device calls", g_counters.calls.load(),
           g_counters.successes.load());
    const long late = g_counters.lateReplies.load();
    const long garbage = g_counters.garbage.load();
    // The temporary string behind c_str() lives until the end of the full expression, so it is
    // still valid while printf reads it.
    printf("  %-44s %s\n", "replies",
           late == 0 && garbage == 0 ? "no late reply, no garbage taken as a reply"
                                     : (std::to_string(late) + " late replies, " +
                                        std::to_string(garbage) + " replies the device never sent")
                                           .c_str());
    printf("  %-44s max %.0f ms (watchdog %d ms)\n", "longest device call",
           g_counters.maxCallMs.load(), kDeviceCallLimitMs + marginMs);
    printf("  %-44s max %.0f ms\n", "longest ZELPInit/ZELPConnect/ZELPFree",
           g_counters.maxLifecycleMs.load());
}

// Reads g_failed once, so a check that may call Fail has to come earlier to affect the result.
void PrintResult()
{
    printf("  %-44s %s\n", "result", g_failed ? "FAILED" : "passed");
    fflush(stdout);
}

} // namespace soak
