// Identity queries and the version, beside one uncontended lock: the floor
// of a query that reads state under the library's lock.
#include <pthread.h>

#include "fixture.h"
#include "zelp.h"

namespace bench
{
namespace
{

// Times calls that answer from the library's own state, next to one bare mutex lock and unlock
// that serves as their lower bound. The device, serial number and hardware queries go through
// EnsureConnected first and return without measuring when it fails; the version call and the lock
// need no device. RegisterQueries gives them the common prefix query/ and sets no iteration count,
// so the benchmark library chooses one.
void BM_QueryDeviceInformation(benchmark::State& state)
{
    if (!EnsureConnected(state))
        return;
    MODEL_INFORMATION info;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(ZELPGetDeviceInformation(&info));
        // The call fills info through a pointer, and this barrier keeps the compiler from dropping
        // those stores as unused.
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

void BM_QueryVersion(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(ZELPGetVersion());
}

void BM_QueryBaselineLock(benchmark::State& state)
{
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    for (auto _ : state)
    {
        pthread_mutex_lock(&m);
        benchmark::ClobberMemory();
        pthread_mutex_unlock(&m);
    }
}

} // namespace

void RegisterQueries()
{
    benchmark::RegisterBenchmark("query/ZELPGetDeviceInformation", BM_QueryDeviceInformation);
    benchmark::RegisterBenchmark("query/ZELPGetSerialNumber", BM_QuerySerialNumber);
    benchmark::RegisterBenchmark("query/ZELPGetHWInformation", BM_QueryHWInformation);
    benchmark::RegisterBenchmark("query/ZELPGetVersion", BM_QueryVersion);
    benchmark::RegisterBenchmark("query/baseline_mutex_lock_unlock", BM_QueryBaselineLock);
}

} // namespace bench
