// Presence monitor: notices that the connected node has vanished.
#pragma once

#include "Event.h"

class CAutoMonitor
{
  public:
    CAutoMonitor();
    ~CAutoMonitor();
    // Lets the monitor begin its checks (called after every connection).
    void StartMonitor();
    // Blocks until StartMonitor(); only the monitor thread calls it.
    void WaitMonitor();

  private:
    pthread_t m_hThread;
    CAutoResetEvent m_StartEvent;
};

extern CAutoMonitor g_AutoMonitor;

void* MonitorDeviceThread(void* pArg);
