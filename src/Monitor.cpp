#include "Monitor.h"
#include "Device.h"
#include "LibraryThread.h"
#include "NodePath.h"
#include "Utils.h"
#include "main.h"

#include <dirent.h>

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

const int LOOKS_PER_CHECK = 3;
const unsigned int SETTLE_PAUSE_MS = 1000;
const unsigned int MISSING_PAUSE_MS = 500;
const unsigned int LOOK_FAILED_PAUSE_MS = 1200;
const unsigned int CHECK_PAUSE_MS = 1200;

enum Look
{
    LOOK_SHOWN,     // the open port's node is among the /dev/ttyACM* names
    LOOK_NOT_SHOWN, // the whole directory was read, and it is not
    LOOK_UNKNOWN    // the directory could not be read whole (no descriptor, an error)
};

// One look at /dev, made in-process: no shell, no listing command, no child
// process.  Only the names are looked at, as a listing of /dev/ttyACM* shows
// them.  Signals are blocked on this thread, so no call is cut short; any
// failure makes the look unknown, never "not shown".
Look LookForDevice()
{
    const int hDir = open(DEVICE_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (hDir == -1)
    {
        return LOOK_UNKNOWN;
    }
    const size_t nPrefix = strlen(NODE_PREFIX);
    alignas(dirent64) char buffer[4096];
    Look look = LOOK_NOT_SHOWN;
    for (;;)
    {
        const ssize_t nRead = getdents64(hDir, buffer, sizeof(buffer));
        if (nRead <= 0)
        {
            look = nRead == 0 ? look : LOOK_UNKNOWN;
            break;
        }
        for (ssize_t nOffset = 0; nOffset < nRead && look == LOOK_NOT_SHOWN;)
        {
            const dirent64* pEntry = reinterpret_cast<const dirent64*>(buffer + nOffset);
            if (strncmp(pEntry->d_name, NODE_PREFIX, nPrefix) == 0)
            {
                char szPath[DEVICE_PATH_SIZE];
                snprintf(szPath, sizeof(szPath), "%s/%s", DEVICE_DIR, pEntry->d_name);
                look = DeviceCheckPath(szPath) ? LOOK_SHOWN : LOOK_NOT_SHOWN;
            }
            nOffset += pEntry->d_reclen;
        }
        if (look == LOOK_SHOWN)
        {
            break;
        }
    }
    close(hDir);
    return look;
}

enum Verdict
{
    PRESENT, // a look showed the node
    GONE,    // three looks were made, none showed it
    UNKNOWN  // a look could not be made, or the check was cut short
};

// One check: three looks.  Once the node has been seen it stays found, and
// the later looks make no pause.  A look that could not be made costs the
// pause of a failed look and decides nothing.
Verdict CheckDevicePresent(unsigned nConnection)
{
    bool bFound = false;
    int nNotShown = 0;
    for (int nLook = 0; nLook < LOOKS_PER_CHECK; ++nLook)
    {
        if (!IsWatched(nConnection))
        {
            break;
        }
        switch (LookForDevice())
        {
        case LOOK_SHOWN:
            bFound = true;
            break;
        case LOOK_UNKNOWN:
            ZELP_TRACE("monitor: %s could not be read", DEVICE_DIR);
            MonitorPause(LOOK_FAILED_PAUSE_MS, nConnection);
            break;
        case LOOK_NOT_SHOWN:
            ++nNotShown;
            if (!bFound)
            {
                MonitorPause(MISSING_PAUSE_MS, nConnection);
            }
            break;
        }
    }
    if (bFound)
    {
        return PRESENT;
    }
    return nNotShown == LOOKS_PER_CHECK ? GONE : UNKNOWN;
}

// The node has gone: the connection ends, unless it has ended already.  The
// close and the end request are one step under the API lock, so no transfer
// on another thread ever uses a closed or reused descriptor, and the request
// is made while the connection it ends is still the current one.
void EndConnection(unsigned nConnection)
{
    // First: an unplug waits for the call under way, not for the queue.
    CAutoAPILock lock(true);
    if (DeviceCloseConnectionLocked(nConnection))
    {
        ZELP_TRACE("monitor: the port's node is gone from %s: the connection ends", DEVICE_DIR);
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
        StartLibraryThread(&hThread, MonitorDeviceThread, nullptr, false) == 0)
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
    pthread_setname_np(pthread_self(), "zelp-monitor");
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
            if (CheckDevicePresent(nConnection) == GONE)
            {
                EndConnection(nConnection);
                break;
            }
            MonitorPause(CHECK_PAUSE_MS, nConnection);
        }
    }
    return nullptr;
}
