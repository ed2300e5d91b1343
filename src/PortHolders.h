// Who holds a node that the library finds busy, or that gave no answer.
#pragma once

#include "stdafx.h"

#include <sys/types.h>

// A node's inode: ptys of other devpts instances share device numbers, so
// an opener is matched by the node itself.
struct NodeId
{
    dev_t nFileSystem;
    ino_t nInode;
};

// The inode of an open node; {0, 0} when fstat fails.
NodeId NodeIdOf(int fd);
// The same for a path (following links); {0, 0} when stat fails.
NodeId NodeIdAt(const char* szPath);
inline bool IsKnown(const NodeId& node)
{
    return node.nFileSystem != 0 || node.nInode != 0;
}

// A holder as the search and the listing name it.
struct NodeHolder
{
    int nKind; // a ZELP_HOLDER_KIND
    int nPid;  // 0 unknown
};

// Whether an flock is held on the node at szPath, from /proc/locks; *pnPid
// gets the process that took it (0 when it has gone or is not visible).
// Takes no lock of the library; any thread.
bool FindLockHolder(const char* szPath, int* pnPid);

// One walk over /proc: for each of the nCount nodes in pNodes, a process
// other than this one that has it open goes to pPids (0 where none is
// visible to this user).  Costs a look at every descriptor
// of every visible process, so callers make at most one walk per search pass
// or listing.  Takes no lock of the library; any thread.
void FindOpeners(const NodeId* pNodes, int* pPids, int nCount);
