// The serial port: discovery, line set-up, closing and readiness waits.
#pragma once

#include "Readiness.h"

#define DEVICE_PATH_SIZE 512
#define DEVICE_SCAN_LAST_PORT 127

// Descriptor of the port, -1 when none is open.  While a candidate node is
// probed it holds that node's descriptor.  It changes only with the API lock
// held.
extern std::atomic<int> g_hDevice;
// Path of the port that passed the identity exchange, empty when none.
// Written and read under g_DevicePathCriticalSection.
extern char g_szDevicePath[DEVICE_PATH_SIZE];
// Readiness-wait time-outs in microseconds (initially 100 and 200 us).
extern std::atomic<uint64_t> g_nReadTimeout;
extern std::atomic<uint64_t> g_nWriteTimeout;

// The scan: run with no lock held; each probe takes the API lock itself
// (after the device calls that were waiting for it).
int DoFindDevice(int nPort);
int FindDevice(int nPort);
int DeviceConnect(int nPort, int nTries);
// One attempt of the connection thread: a pass and, when it failed, the
// pause after it.  A stop (g_bStopConnectDeviceThread) ends the pause at
// once; one that cuts the search (g_SearchCut) also ends the pass, its probe
// included.  A node kept for its carrier's return (DeviceHungUpLocked) is
// looked at first in the pass, between its probes and every CARRIER_LOOK_MS
// of the pause; once its carrier is back the next pass follows at once.  1
// when the device was found.
int SearchForDevice(int nPort);
// Closes the port: call with the API lock held, so that no transfer on
// another thread uses a closed or reused descriptor.
void DeviceClose();
// The connection's port hung up (a carrier drop, an unplug), and the
// connection ends.  Where the node stays and has modem lines (a carrier
// drop: the device side closed its end), the node is still our device's: it
// is kept, with its lock and lock file, for the carrier's return
// (CCarrierWatch), while the connection thread runs.  Otherwise the port is
// closed as DeviceClose() closes it.  Call with the API lock held.
void DeviceHungUpLocked();
// Lets the node kept for its carrier go (its descriptor, lock and lock
// file): when the connection thread ends.
void DeviceEndCarrierWatch();
bool DeviceIsConnected();
void DeviceCancelIO();
bool DeviceCheckPath(char* szPath);
void SetDeviceReadTimeout(unsigned int nTimeout);
void SetDeviceWriteTimeout(unsigned int nTimeout);
void SetDeviceWriteSync();
void SetDeviceTimeoutSetting(unsigned int nReadTimeout, unsigned int nWriteTimeout);

// Identifies the connection of the open port: a new non-zero value each time
// a port passes the identity exchange, 0 while none has.
unsigned CurrentConnection();
// Ends connection nConnection if it is still the current one: closes the
// port and returns true.  Call with the API lock held.
bool DeviceCloseConnectionLocked(unsigned nConnection);
// A transfer on fd saw the port hang up or fail (EIO, or end of input): when
// fd is the connected port, the connection ends as if the node had vanished.
// Call with the API lock held.
void DevicePortFailedLocked(int fd);

// In a child of fork(): the parent's port, its closes and its locks are not
// the child's.
void DeviceAfterForkInChild();
