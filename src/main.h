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
// Ends the current connection, if there is one, and wakes the connection
// thread's wait (it also sets g_hReconnectEvent).  The request names that
// connection, so it never ends a later one.  Any thread, no lock needed but
// the event's own.
void ReconnectDevice();
bool DoInit(ZELP_CONNECTION_CALLBACK callback);
void* ConnectDeviceThread(void* pArg);
void NotifyListener(bool bConnected);
void ConnectedHandler(bool bConnected);
// Builds and writes a setting frame: call with the API lock held.
int DoUpdateSettingEx(int nParam1, int nParam2, int nParam3, int nParam4, int nParam5, int nParam6);

// The API lock as every part of the library takes it: device calls, probes,
// the listing, the monitor and the connection thread.  Those that find it
// held or others waiting take a ticket and are let in in the order they
// asked, so a probe waits only for the calls that were already waiting when
// it asked, and a device call at most for the probe under way, however tight
// the loops around them.  bFirst goes before every ticket: the end of a
// connection waits only for the call that holds the lock, so that a stop or
// an unplug never waits for a queue of device calls.
class CAutoAPILock
{
  public:
    explicit CAutoAPILock(bool bFirst = false);
    ~CAutoAPILock();
    CAutoAPILock(const CAutoAPILock&) = delete;
    CAutoAPILock& operator=(const CAutoAPILock&) = delete;
};
