// Who holds a node that the library finds busy.
#pragma once

#include "stdafx.h"

// The process that holds an flock on the node at szPath, from /proc/locks;
// 0 unknown.
int FindLockHolder(const char* szPath);
