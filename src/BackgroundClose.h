// Closes that may wait, each on a thread of its own.
//
// Closing a CDC-ACM port whose device stopped reading waits for the driver's
// closing wait (30 s) unless that is turned off, which needs CAP_SYS_ADMIN.
// Such a close is handed to the closer (Closer.h), a helper object beside
// the library that stays loaded, so the library can be unloaded while the
// close still waits.  While it runs, its node's device number is recorded
// and searches and listings pass over the node (opening it would wait for
// the close).  The lock is released before the hand-over.  No lock of the
// library needs to be held to call these, and none is held while the close
// waits.
//
// Without the closer (it could not be loaded) such a descriptor is kept open
// instead, its node passed over as closing, and closed once the device has
// taken its output, or at unload or exit, which then wait for it.
#pragma once

#include "stdafx.h"

// Loads the closer, once; called before the library opens any node (a start,
// a listing), never with a lock held.
void PrepareBackgroundCloses();

// Hands fd to a thread of its own; false when no thread could take it (the
// caller then closes it itself).
bool CloseInBackground(int fd);

// True while a close handed to a thread is still under way on the node at
// szPath.
bool IsClosingInBackground(const char* szPath);

// How many closes may run at once on threads of their own; for tests.
void SetBackgroundCloseSlots(int nSlots);

// In a child of fork(): the parent's closes run in the parent.
void BackgroundCloseAfterForkInChild();
