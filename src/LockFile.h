// Lock files of the UUCP/FHS convention: LCK..<node name> in /run/lock or
// /var/lock, holding the pid of the program that uses the node (HDB form:
// the pid right-aligned in ten characters and a newline; older programs
// wrote it as 4 binary bytes).
#pragma once

#include "stdafx.h"

// The live process named by a lock file for the node at szPath, 0 when no
// lock file names one (none, unreadable, or its pid no longer runs).  A pid
// runs when kill(pid, 0) succeeds or fails with EPERM.  Any thread, no lock.
int FindLockFileHolder(const char* szPath);

// Writes this process's lock file for the kept port at szPath, in the first
// lock folder that takes it.  Returns false, with the holder's pid in
// *pnHolder, when a live lock file of another process names the node (the
// port must then not be kept).  Returns true otherwise: with a lock file of
// our own, or without one where no folder takes it (not writable, or a stale
// file of another user in a sticky folder: traced).  Its own mutex guards the
// record of the file; any thread.
bool TakeOwnLockFile(const char* szPath, int* pnHolder);

// Removes the lock file TakeOwnLockFile() wrote, if it still names this
// process.  Safe to call when there is none.
void ReleaseOwnLockFile();

// In a child of fork(): the parent's lock file stays the parent's; the child
// neither inherits nor removes it.
void OwnLockFileAfterForkInChild();
