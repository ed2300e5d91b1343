// Globals and internal functions of the public interface unit.
#pragma once

#include "Event.h"
#include "SimpleCriticalSection.h"

extern CAutoResetEvent g_hReconnectEvent;
extern CAutoResetEvent g_hConnectedEvent;
extern CSimpleCriticalSection g_APICriticalSection;

extern std::atomic<int> g_nPortNumber;
// The running connection thread, 0 when there is none.
extern std::atomic<pthread_t> g_hConnectDeviceThread;
extern std::atomic<int> g_bStopConnectDeviceThread;
extern std::atomic<ZELP_CONNECTION_CALLBACK> g_Callback;

int ConvertVersion(const char* szText);
// Ends the current connection (sets g_hReconnectEvent and wakes the
// connection thread's wait).  Any thread, no lock needed.
void ReconnectDevice();
bool DoInit(ZELP_CONNECTION_CALLBACK callback);
void* ConnectDeviceThread(void* pArg);
void NotifyListener(bool bConnected);
void ConnectedHandler(bool bConnected);
// Builds and writes a setting frame: call with the API lock held.
int DoUpdateSettingEx(int nParam1, int nParam2, int nParam3, int nParam4, int nParam5, int nParam6);

// The API lock as the device calls take it.  A call that finds the lock held
// counts itself as waiting before it blocks, so that a scan, which takes the
// lock once per node, lets it in before the next probe (CAutoProbeLock).
class CAutoAPILock
{
  public:
    CAutoAPILock();
    ~CAutoAPILock();
    CAutoAPILock(const CAutoAPILock&) = delete;
    CAutoAPILock& operator=(const CAutoAPILock&) = delete;
};

// The API lock as a probe takes it: only after every device call waiting for
// it has had its turn.  A device call thus waits at most for the probe under
// way, not for a whole run of probes.
class CAutoProbeLock
{
  public:
    CAutoProbeLock();
    ~CAutoProbeLock();
    CAutoProbeLock(const CAutoProbeLock&) = delete;
    CAutoProbeLock& operator=(const CAutoProbeLock&) = delete;
};
