// The node of a connection whose carrier dropped, kept for the carrier's
// return.
#pragma once

#include "Candidate.h"

// How often the kept node's modem lines are read during the search's pause.
const unsigned int CARRIER_LOOK_MS = 20;
// How long a node is kept for its carrier: after that the ordinary search
// takes over (it finds the device within a pass of its return).
const unsigned int CARRIER_WATCH_MS = 10000;

// What a look at the kept node found.
enum CarrierLook
{
    CARRIER_NOT_KEPT, // no node is kept (none was, or the watch has just ended)
    CARRIER_DOWN,     // kept, its carrier still down
    CARRIER_BACK      // kept, and its carrier is back: probe it now
};

// A carrier drop hangs the connection's descriptor up for good while its node
// stays: the device side closed its end, and the device is still plugged in.
// The node is still our device's, so the watch keeps a new descriptor for it,
// with the node's exclusive lock (flock), while the lock file of the
// connection stays in place.  Its modem lines are read (TIOCMGET) when asked:
// a blocking wait for a modem change (TIOCMIWAIT) ends neither on a close
// nor on a stop, only on a change or a signal, and the library's threads
// block signals.  Once the carrier (CD) is back the descriptor is handed out
// for the probe, which makes it the next connection's.
//
// The watch ends, the descriptor closed and the lock file removed, when the
// node goes (an unplug: at once, since a descriptor still open at the next
// plug-in would keep the node's number taken and the device would come back
// under another one), after CARRIER_WATCH_MS, when the search ends, or when a
// device is accepted on another node.  A node without modem lines (a pty) is
// never kept.  Its own mutex guards it: a leaf, under which only the lock
// file's own mutex is taken.
class CCarrierWatch
{
  public:
    // Takes over hHungUp, the descriptor of the connection that hung up on
    // node nPort (szPath), whose device gave serial number szSerial, and
    // keeps it until the first look, without a call that could wait: the
    // first look (Look(), which every use of the kept node begins with)
    // finds it hung up and opens the node anew, or ends the watch when the
    // node has gone.  False, with nothing done, when the port had no modem
    // lines (bModemLines, read while it was connected: a pty): the caller
    // closes hHungUp as any port.  True: hHungUp is the watch's now.
    bool TakeOver(int hHungUp, bool bModemLines, int nPort, const char* szPath,
                  const char* szSerial);
    // Reads the kept node's modem lines.  A descriptor that hung up again
    // (the carrier came back and dropped between two looks) is replaced by a
    // new one; the watch ends when the node has gone, when the lines cannot
    // be read, or when its time is up.
    CarrierLook Look();
    // The kept node, -1 when none.
    int Port();
    // The serial number text of the device the kept node belongs to into
    // szSerial (SERIAL_NUMBER_SIZE bytes) when szPath is the kept node.
    bool Holds(const char* szPath, char* szSerial);
    // Hands the kept descriptor out for a probe, with its node's path (into
    // nSize bytes) and the line it had when it was opened: the watch ends,
    // and the lock file is the caller's now.  -1 when none.
    int Release(char* szPath, size_t nSize, SavedLine* pSaved);
    // Ends the watch, if one runs: the descriptor is closed, then the lock
    // file removed.  szWhy is for the trace.
    void End(const char* szWhy);
    // In a child of fork(): the descriptor's lock and the lock file stay the
    // parent's; the child closes its copy only.
    void AfterForkInChild();

  private:
    enum Reopen
    {
        REOPEN_KEPT,       // the new descriptor replaced the old one
        REOPEN_NOT_OPENED, // nothing changed (the node has gone, or has no modem lines)
        REOPEN_REFUSED     // the old one is closed, another program holds the lock
    };
    // Opens a new descriptor for the node at szPath, closes hOld, locks the
    // new one and sets its line up as a probe does; *pnLines gets its modem
    // lines.  REOPEN_KEPT makes it m_hPort.
    Reopen ReopenLocked(int hOld, const char* szPath, int* pnLines);
    void EndLocked(const char* szWhy);
    void ClearLocked();

    pthread_mutex_t m_Mutex = PTHREAD_MUTEX_INITIALIZER;
    int m_hPort = -1;
    int m_nPort = -1;
    char m_szPath[64] = {}; // "/dev/ttyACM<n>"
    char m_szSerial[SERIAL_NUMBER_SIZE] = {};
    SavedLine m_Saved = {};
    uint64_t m_nDeadlineUs = 0;
};

// Constant-initialised and without a destructor: usable at any point of
// load and unload.  The connection thread ends the watch when it ends.
extern CCarrierWatch g_CarrierWatch;
