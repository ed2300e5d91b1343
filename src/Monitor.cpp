#include "Monitor.h"
#include "Device.h"
#include "SimpleCriticalSection.h"
#include "Utils.h"
#include "main.h"

#include <new>

// Built after the events and the API lock of the main unit, whatever the link
// order: its thread waits on and sets them.
CAutoMonitor g_AutoMonitor __attribute__((init_priority(ZELP_INIT_PRIORITY_MONITOR)));

namespace
{
std::atomic<int> g_bStopMonitor{0};

// Wakes the monitor's pauses when the library is unloaded or the watched
// connection ends, so neither waits for a pause to run out.  Statically
// initialised: it exists before the monitor thread starts.
pthread_mutex_t g_PauseMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_PauseCond = PTHREAD_COND_INITIALIZER;

// A series of checks watches the one connection it started for.
bool IsWatched(unsigned nConnection)
{
    return g_bStopMonitor == 0 && CurrentConnection() == nConnection;
}

// Pauses nTimeout ms, or less when the monitor is being stopped or the
// watched connection has ended.  Signals do not cut the pause short.
void MonitorPause(unsigned int nTimeout, unsigned nConnection)
{
    const timespec deadline = GetMonotonicDeadline(nTimeout);
    pthread_mutex_lock(&g_PauseMutex);
    while (IsWatched(nConnection) &&
           pthread_cond_clockwait(&g_PauseCond, &g_PauseMutex, CLOCK_MONOTONIC, &deadline) !=
               ETIMEDOUT)
    {
    }
    pthread_mutex_unlock(&g_PauseMutex);
}

void WakePauses()
{
    pthread_mutex_lock(&g_PauseMutex);
    pthread_cond_broadcast(&g_PauseCond);
    pthread_mutex_unlock(&g_PauseMutex);
}

const char* const LIST_COMMAND = "/bin/ls /dev/ttyACM* 2>/dev/null";
const int LINE_BUFFER_SIZE = 512;
const int LIST_ATTEMPTS = 3;
const unsigned int SETTLE_PAUSE_MS = 1000;
const unsigned int MISSING_PAUSE_MS = 500;
const unsigned int LIST_FAILED_PAUSE_MS = 1200;
const unsigned int CHECK_PAUSE_MS = 1200;

// One listing of the device nodes: true when it shows the open port's path.
// Sets *pbStarted to whether the listing command could be started.
bool ListingShowsDevice(bool* pbStarted)
{
    // "e": the pipe is close-on-exec, so later children do not inherit it.
    FILE* pList = popen(LIST_COMMAND, "re");
    *pbStarted = pList != nullptr;
    if (pList == nullptr)
    {
        return false;
    }
    bool bFound = false;
    char szLine[LINE_BUFFER_SIZE];
    while (fgets(szLine, LINE_BUFFER_SIZE - 1, pList) != nullptr)
    {
        StringTrim(szLine);
        if (DeviceCheckPath(szLine))
        {
            bFound = true;
            break;
        }
    }
    pclose(pList);
    return bFound;
}

// One check: three listings.  Once the path has been seen it stays found.
bool CheckDevicePresent(unsigned nConnection)
{
    bool bFound = false;
    for (int nAttempt = 0; nAttempt < LIST_ATTEMPTS; ++nAttempt)
    {
        if (!IsWatched(nConnection))
        {
            break;
        }
        bool bStarted = false;
        const bool bShown = ListingShowsDevice(&bStarted);
        if (!bStarted)
        {
            MonitorPause(LIST_FAILED_PAUSE_MS, nConnection);
            continue;
        }
        if (bShown)
        {
            bFound = true;
        }
        if (!bFound)
        {
            MonitorPause(MISSING_PAUSE_MS, nConnection);
        }
    }
    return bFound;
}

// The node has gone: the connection ends, unless it has ended already.  The
// close runs under the API lock, so no transfer on another thread ever uses
// a closed or reused descriptor.
void EndConnection(unsigned nConnection)
{
    bool bEnded;
    {
        CAutoCriticalSection lock(g_APICriticalSection);
        bEnded = DeviceCloseConnectionLocked(nConnection);
    }
    if (bEnded)
    {
        ZELP_TRACE("monitor: the port's node is gone from the listing: the connection ends");
        ReconnectDevice();
    }
}
} // namespace

CAutoMonitor::CAutoMonitor() : m_hThread(0), m_StartEvent(false)
{
    EnsureRunning();
}

CAutoMonitor::~CAutoMonitor()
{
    g_bStopMonitor = 1;
    WakePauses();
    m_StartEvent.SetEvent();
    if (m_hThread != 0)
    {
        pthread_join(m_hThread, nullptr);
    }
}

void CAutoMonitor::StartMonitor()
{
    m_StartEvent.SetEvent();
}

void CAutoMonitor::WaitMonitor()
{
    m_StartEvent.Wait();
}

void CAutoMonitor::ConnectionEnded()
{
    WakePauses();
}

void CAutoMonitor::EnsureRunning()
{
    pthread_t hThread;
    if (m_hThread == 0 && g_bStopMonitor == 0 &&
        pthread_create(&hThread, nullptr, MonitorDeviceThread, nullptr) == 0)
    {
        m_hThread = hThread;
    }
}

void CAutoMonitor::AfterForkInChild()
{
    m_hThread = 0;
    new (&m_StartEvent) CAutoResetEvent(false);
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    const pthread_cond_t fresh = PTHREAD_COND_INITIALIZER;
    g_PauseMutex = unlocked;
    g_PauseCond = fresh;
}

void* MonitorDeviceThread(void* /*pArg*/)
{
    while (g_bStopMonitor == 0)
    {
        g_AutoMonitor.WaitMonitor();
        if (g_bStopMonitor != 0)
        {
            // Woken by the unload, not by a connection: end without the
            // settling pause, so unloading an idle library is quick.
            break;
        }
        // The connection that asked for this series; a series that starts
        // after its connection has already ended has nothing to watch.
        const unsigned nConnection = CurrentConnection();
        if (nConnection == 0)
        {
            continue;
        }
        MonitorPause(SETTLE_PAUSE_MS, nConnection);
        while (IsWatched(nConnection))
        {
            if (!CheckDevicePresent(nConnection))
            {
                EndConnection(nConnection);
                break;
            }
            MonitorPause(CHECK_PAUSE_MS, nConnection);
        }
    }
    return nullptr;
}
