// The watch on /dev that ends the pause between search passes early.
#pragma once

#include "stdafx.h"

#include <bitset>

struct inotify_event;

// Ends the pause after a failed search pass early when a node the search
// looks for appears in /dev, when a node the pass could not open for want of
// permission changes its mode, owner, group or ACL (udev gives a new node its
// group a few milliseconds after the kernel made it root's), and when the
// watch's queue overflowed (events were lost).  One inotify watch on /dev, made at load, serves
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
    // Before each pass: no node is retried on an attribute change yet.
    void ForgetRetries()
    {
        m_Retries.reset();
        m_nOtherRetry = NO_RETRY;
    }
    // After a pass: node nPort could not be opened for want of permission; a
    // change of its attributes ends the pause.
    void RetryOnAttributeChange(int nPort);
    // Pauses nTimeout ms, or until an event calls for a pass now (then true:
    // see NewNodeAppeared), or until hWake (when not -1) is readable.
    bool Pause(unsigned int nTimeout, int nPort, int hWake);
    // In a child of fork(): the parent's watch is shared with the parent.
    void AfterForkInChild();

  private:
    // For NewNodeAppeared: no node is watched, the events are only dropped.
    static const int DROP_EVENTS = -2;
    // Nodes a scan covers are kept in a bit set; a node of its own (ZELPInitPort
    // with a number above them) in one more slot.
    static const int RETRY_NODES = 128;
    static const int NO_RETRY = -1;

    void Open();
    void Close();
    // Reads every pending event; true when one calls for a pass now.
    bool NewNodeAppeared(int nPort);
    bool CallsForPass(const inotify_event& event, int nPort) const;
    bool IsRetried(const char* szName) const;

    int m_hInotify = -1;
    std::bitset<RETRY_NODES> m_Retries;
    int m_nOtherRetry = NO_RETRY;
};

// Destroyed after the connection thread has been stopped at unload.
extern CNodeWatch g_NodeWatch;
