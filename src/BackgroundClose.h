// Closes that may wait, each on a detached thread of its own.
//
// Closing a CDC-ACM port whose device stopped reading waits for the driver's
// closing wait (30 s) unless that is turned off, which needs CAP_SYS_ADMIN.
// Such a close runs on a detached thread.  While it runs, its node's device
// number is recorded and searches pass over the node (opening it would wait
// for the close).  The lock is released before the hand-over.  No lock of
// the library needs to be held to call these, and none is held while the
// close waits.
#pragma once

#include "stdafx.h"

// Hands fd to a thread of its own; false when no thread could take it (the
// caller then closes it itself).
bool CloseInBackground(int fd);

// True while a close handed to a thread is still under way on the node at
// szPath.
bool IsClosingInBackground(const char* szPath);

// In a child of fork(): the parent's closes run in the parent.
void BackgroundCloseAfterForkInChild();
