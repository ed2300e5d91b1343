// The connection thread's wake-ups: descriptors that its waits watch beside
// the port, the /dev watch or nothing, so that a request from another thread
// ends them at once.
#pragma once

#include "stdafx.h"

// An eventfd, non-blocking and close-on-exec, made at load.  Signal() makes
// it readable until Drain().  Without one (no descriptor at load) fd() is -1:
// the waits then end only by their own time-outs and events.
class CEventDescriptor
{
  public:
    CEventDescriptor();
    ~CEventDescriptor();
    CEventDescriptor(const CEventDescriptor&) = delete;
    CEventDescriptor& operator=(const CEventDescriptor&) = delete;

    int fd() const { return m_hEvent; }
    void Signal() const;
    void Drain() const;
    // A child of fork() must not share the parent's counter.
    void AfterForkInChild();

  private:
    int m_hEvent;
};

// Wakes the wait while connected and the pause between search passes: the
// waiter drains it and then looks at what it waits for.
extern CEventDescriptor g_WakeSignal;

// A stop that cuts the connection thread's search short (ZELPFree, the
// unload): while raised, the probe under way gives up at its next wait (its
// reads and writes watch fd()) and the pass ends without being published.
class CSearchCut
{
  public:
    void Raise();
    // A start: the search goes on as usual.
    void Clear();
    bool IsRaised() const { return m_bRaised.load(); }
    int fd() const { return m_Event.fd(); }
    void AfterForkInChild();

  private:
    CEventDescriptor m_Event;
    std::atomic<bool> m_bRaised{false};
};

extern CSearchCut g_SearchCut;
