// A node opened for a probe: how it is opened, set up and left as found.
#pragma once

#include "PortHolders.h"
#include "Protocol.h"

// What became of one node of a search or a listing.
enum NodeOutcome
{
    NODE_ABSENT,
    NODE_NO_ACCESS,
    NODE_BUSY,
    NODE_CLOSING, // this process's own close of the node is still under way
    NODE_SILENT,
    NODE_WRONG_ANSWER,
    NODE_DEVICE,
    NODE_FILTERED,
    NODE_OTHER_SERIAL, // the device answered, with another serial number than the filter's
    NODE_NO_CARRIER    // this process keeps it for its device, whose carrier is down: not probed
};

// What one node of a search or a listing gave.
struct NodeReport
{
    NodeOutcome outcome;
    int nError;        // errno of a failed open, else 0
    NodeHolder holder; // who holds a busy node
    NodeId node;       // the node's inode where it was opened or is held, else {0, 0}
    // The serial number text of a device that answered (NODE_DEVICE,
    // NODE_OTHER_SERIAL), else "".
    char szSerial[SERIAL_NUMBER_SIZE];
};

const char* OutcomeText(NodeOutcome outcome);
const char* HolderText(int nKind);

// The line settings a node had before a probe changed them.
struct SavedLine
{
    bool bSaved;
    termios settings;
};

// Opens a node for a probe: non-blocking, never the controlling terminal,
// close-on-exec (no child process inherits it).  A node that another program
// holds is left exactly as it is: a live lock file is read before the open;
// right after it, exclusive mode (TIOCEXCL) is read before anything else, and
// the node is locked exclusively (flock) before a byte is written or a
// setting changed.  Returns -1 with the outcome, errno and the holder (for
// NODE_BUSY) in *pReport when the node is not to be used; otherwise the
// descriptor, with the node's device number in *pReport.
int OpenCandidate(const char* szPath, NodeReport* pReport);

// Puts the line into raw 115200 baud, on top of the settings it has, which
// go to *pSaved first.
void ConfigureLine(int fd, SavedLine* pSaved);

// The lock goes with the library's own use of the port, and goes first: a
// copy of the descriptor that a child process still holds (between its fork
// and its exec) then keeps nothing locked, and the node is free again at once.
void CloseUnlocked(int fd);

// A node the library opened and does not keep: its line settings go back
// exactly as they were (at once: a drain would wait on a silent node), and
// nothing else of it is changed on the way out.  Only a close that would wait
// for output still queued (a device that does not read) goes to a thread of
// its own.
void CloseCandidate(int fd, const SavedLine& saved);
