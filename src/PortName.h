// A port named as text ("3", "/dev/ttyACM3", "any", a link to a node): the
// one rule behind ZELPPortFromName().
#pragma once

#include "stdafx.h"

// The node number szName names, -1 for every node ("-1", "any"), -2 when it
// names no port (NULL included).  Reads the file system only for a path that
// is not /dev/ttyACM<n> itself.  Takes no lock.
int PortFromName(const char* szName);
