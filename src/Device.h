// The serial port: discovery, line set-up, closing and readiness waits.
#pragma once

#include "stdafx.h"

#define DEVICE_PATH_SIZE 512
#define DEVICE_SCAN_LAST_PORT 127

// Descriptor of the port, -1 when none is open.  While a candidate node is
// probed it holds that node's descriptor.
extern std::atomic<int> g_hDevice;
// Path of the port that passed the identity exchange, empty when none.
// Written and read under g_DevicePathCriticalSection.
extern char g_szDevicePath[DEVICE_PATH_SIZE];
// Readiness-wait time-outs in microseconds (initially 100 and 200 us).
extern std::atomic<uint64_t> g_nReadTimeout;
extern std::atomic<uint64_t> g_nWriteTimeout;

int DoFindDevice(int nPort);
int FindDevice(int nPort);
int DeviceConnect(int nPort, int nTries);
void DeviceClose();
bool DeviceIsConnected();
void DeviceCancelIO();
bool DeviceCheckPath(char* szPath);
void SetDeviceReadTimeout(unsigned int nTimeout);
void SetDeviceWriteTimeout(unsigned int nTimeout);
void SetDeviceWriteSync();
void SetDeviceTimeoutSetting(unsigned int nReadTimeout, unsigned int nWriteTimeout);

// Waits until fd is ready for `events` or nTimeoutUs microseconds have
// passed (UINT64_MAX: no limit).  *pnStartUs, when given, receives the
// monotonic time at which a limited wait began.  Returns poll's result: >0
// ready, 0 timed out, -1 failed or interrupted.
int WaitDeviceReady(int fd, short events, uint64_t nTimeoutUs, uint64_t* pnStartUs);
