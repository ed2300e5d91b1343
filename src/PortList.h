// The node listing of ZELPListPorts.
#pragma once

#include "stdafx.h"

// Describes the nodes that exist (see ZELPListPorts); returns their number.
// Takes the API lock itself for each node: call with no lock held.
int ListPorts(ZELP_PORT_INFO* pPorts, int nMaxPorts, bool bProbe);
