// Processor time per minute while the library idles, searches and is
// connected, beside the same work by hand (and, connected, beside the
// listings of the design before, which the monitor no longer runs).  Each
// window counts this process and its children; the library's threads alone
// come from /proc/self/task/*/schedstat.  The device is served by another
// process, so that its time is not counted.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "by_hand.h"
#include "device_process.h"
#include "fixture.h"
#include "zelp.h"

namespace bench
{
namespace
{

struct CpuTimes
{
    double selfUs;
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
            if (e->d_name[0] == '.' || self == e->d_name)
                continue;
            std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
            double run = 0;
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

// Measures the processor time of a window of --zelp_cpu_seconds during
// which `work` runs until the window's end, as ms per minute.
template <typename Work> void MeasureCpu(benchmark::State& state, Work&& work)
{
    const double seconds = g_settings.cpuSeconds;
    for (auto _ : state)
    {
        const CpuTimes a = CpuNow();
        const auto t0 = Clock::now();
        work(t0 +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
        const auto t1 = Clock::now();
        const CpuTimes b = CpuNow();
        const double wall = std::chrono::duration<double>(t1 - t0).count();
        const double perMinute = 60.0 / wall / 1000.0; // us per window -> ms per minute
        state.SetIterationTime(wall);
        state.counters["self_ms_per_min"] = (b.selfUs - a.selfUs) * perMinute;
        state.counters["children_ms_per_min"] = (b.childrenUs - a.childrenUs) * perMinute;
        state.counters["total_ms_per_min"] =
            (b.selfUs - a.selfUs + b.childrenUs - a.childrenUs) * perMinute;
        state.counters["library_threads_ms_per_min"] =
            (b.otherThreadsUs - a.otherThreadsUs) * perMinute;
        state.counters["window_s"] = wall;
    }
}

void SleepUntil(Clock::time_point end)
{
    std::this_thread::sleep_until(end);
}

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
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    MeasureCpu(state, SleepUntil);
    ZELPFree();
    NoteFree();
}

// The library's search pass by hand: probe every node, then its pause.
void BM_CpuSearchingByHand(benchmark::State& state)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    MeasureCpu(state,
               [](Clock::time_point end)
               {
                   while (Clock::now() < end)
                   {
                       const int fd = ScanByHand();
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
    DeviceProcess device(0);
    if (!device.ready() || ZELPConnect(0, 5000) != 1)
    {
        state.SkipWithError("no connection to the device process");
        return;
    }
    // Past the monitor's settling pause: the window sees checks only.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    MeasureCpu(state, SleepUntil);
    ZELPFree();
    NoteFree();
}

// What the checks of the listing design cost, by hand: three listings (a
// shell and /bin/ls each), then 1.2 s.
void BM_CpuListingsByHand(benchmark::State& state)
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
    MeasureCpu(state,
               [](Clock::time_point end)
               {
                   while (Clock::now() < end)
                   {
                       ListingMicros(3);
                       std::this_thread::sleep_for(std::chrono::milliseconds(1200));
                   }
               });
}

} // namespace

void RegisterCpu()
{
    const auto ms = benchmark::kMillisecond;
    RegisterTimed("cpu/idle_no_connection", BM_CpuIdle, 1, ms);
    RegisterTimed("cpu/searching_no_device", BM_CpuSearching, 1, ms);
    RegisterTimed("cpu/searching_by_hand", BM_CpuSearchingByHand, 1, ms);
    RegisterTimed("cpu/connected", BM_CpuConnected, 1, ms);
    RegisterTimed("cpu/listings_by_hand", BM_CpuListingsByHand, 1, ms);
}

} // namespace bench
