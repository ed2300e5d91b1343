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
    // Ends the monitor's pause under way when the connection it watches has
    // ended, so that it turns to the next connection at once.
    void ConnectionEnded();
    // Starts the monitor thread if there is none (a child of fork() has
    // none).  Called before a connection thread is started.
    void EnsureRunning();
    // In a child of fork(): the parent's monitor thread is not the child's.
    void AfterForkInChild();

  private:
    pthread_t m_hThread;
    CAutoResetEvent m_StartEvent;
};

extern CAutoMonitor g_AutoMonitor;

void* MonitorDeviceThread(void* pArg);
