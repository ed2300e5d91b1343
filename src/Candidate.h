// A node opened for a probe: how it is opened, set up and closed again.
#pragma once

#include "stdafx.h"

// What became of one node of a search or a listing.
enum NodeOutcome
{
    NODE_ABSENT,
    NODE_NO_ACCESS,
    NODE_BUSY,
    NODE_CLOSING, // this process's own close of the node is still under way
    NODE_SILENT,
    NODE_WRONG_ANSWER,
    NODE_DEVICE
};

const char* OutcomeText(NodeOutcome outcome);

// Opens a node for a probe: non-blocking, never the controlling terminal,
// close-on-exec (no child process inherits it), and locked exclusively
// before a byte is written or a setting changed, so a node that another
// program holds is left exactly as it is.  Returns -1 with the outcome and
// errno when the node is not to be used.
int OpenCandidate(const char* szPath, NodeOutcome* pOutcome, int* pnError);

// Puts the line into raw 115200 baud, on top of the settings it has.
void ConfigureLine(int fd);

// The lock goes with the library's own use of the port, and goes first: a
// copy of the descriptor that a child process still holds (between its fork
// and its exec) then keeps nothing locked, and the node is free again at once.
void CloseUnlocked(int fd);

// A node the library opened and does not keep: nothing of it is changed on
// the way out.  Only a close that would wait for output still queued (a
// device that does not read) goes to a thread of its own.
void CloseCandidate(int fd);
