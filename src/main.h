// Globals and internal functions of the public interface unit.
#pragma once

#include "Event.h"
#include "SimpleCriticalSection.h"

// Static objects, built in this order at load (init_priority) whatever the
// link order, and destroyed in reverse order at unload.
#define ZELP_INIT_PRIORITY_RECONNECT 1001
#define ZELP_INIT_PRIORITY_CONNECTED 1002
#define ZELP_INIT_PRIORITY_API_LOCK 1003
#define ZELP_INIT_PRIORITY_MONITOR 1004
#define ZELP_INIT_PRIORITY_SHUTDOWN 1005

extern CAutoResetEvent g_hReconnectEvent;
extern CAutoResetEvent g_hConnectedEvent;
extern CSimpleCriticalSection g_APICriticalSection;

extern std::atomic<int> g_nPortNumber;
extern std::atomic<pthread_t> g_hConnectDeviceThread;
extern std::atomic<int> g_bStopConnectDeviceThread;
extern std::atomic<ZELP_CONNECTION_CALLBACK> g_Callback;

int ConvertVersion(const char* szText);
void ReconnectDevice();
bool DoInit(ZELP_CONNECTION_CALLBACK callback);
void* ConnectDeviceThread(void* pArg);
void NotifyListener(bool bConnected);
void ConnectedHandler(bool bConnected);
int DoUpdateSettingEx(int nParam1, int nParam2, int nParam3, int nParam4, int nParam5, int nParam6);
