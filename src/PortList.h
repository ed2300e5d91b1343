// The node listings of ZELPListPorts, ZELPListPortDetails and ZELPProbePort.
#pragma once

#include "stdafx.h"

// Describes the nodes that exist (see ZELPListPorts); returns their number.
// Takes the API lock itself for each node: call with no lock held.
int ListPorts(ZELP_PORT_INFO* pPorts, int nMaxPorts, bool bProbe);

// The same with the details records, each nRecordSize bytes long (at least
// the first version's size): each gets the first nRecordSize bytes of the
// library's record, and nSize tells how many that is.  Looks once over /proc
// for the openers of nodes that gave no answer.  No lock held.
int ListPortDetails(ZELP_PORT_DETAILS* pPorts, int nMaxPorts, int nRecordSize, bool bProbe);

// Describes and probes node nPort alone into *pPort (the library's whole
// record); false when the node does not exist.  No lock held.
bool ProbePort(int nPort, ZELP_PORT_DETAILS* pPort);
