// The watch on /dev that ends the pause between search passes early.
#pragma once

#include "stdafx.h"

// Ends the pause after a failed search pass early when a node the search
// looks for appears in /dev.  One inotify watch on /dev, made at load, serves
// every search and stays for the library's life: closing a watch waits for
// the kernel's grace period (milliseconds), which must not delay a
// connection.  Events from before a search are dropped when it starts; those
// that come during a pass are kept, so a node made during the pass ends the
// pause at once.  Without inotify the pause runs its full length.  Used by
// the connection thread only (and by the fork handler).
class CNodeWatch
{
  public:
    CNodeWatch() { Open(); }
    ~CNodeWatch() { Close(); }
    CNodeWatch(const CNodeWatch&) = delete;
    CNodeWatch& operator=(const CNodeWatch&) = delete;

    // Before a search: nothing seen before counts.
    void Begin();
    // Pauses nTimeout ms, or until a node that a search of nPort looks for
    // appears (then true), or until hWake (when not -1) is readable.
    bool Pause(unsigned int nTimeout, int nPort, int hWake);
    // In a child of fork(): the parent's watch is shared with the parent.
    void AfterForkInChild();

  private:
    // For NewNodeAppeared: no node is watched, the events are only dropped.
    static const int DROP_EVENTS = -2;

    void Open();
    void Close();
    // Reads every pending event; true when one names a watched node.
    bool NewNodeAppeared(int nPort);

    int m_hInotify = -1;
};

// Destroyed after the connection thread has been stopped at unload.
extern CNodeWatch g_NodeWatch;
