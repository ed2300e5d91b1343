// What sysfs tells of the USB device behind a node.
#pragma once

#include "stdafx.h"

// Fills the USB fields of pInfo (ids, manufacturer, product, serial) for
// node nPort; fields sysfs does not give are left as they are.
void DescribeUsbDevice(int nPort, ZELP_PORT_INFO* pInfo);

// The USB vendor and product ids of node nPort's device from sysfs; false
// when sysfs gives none (a pty, or no such node).  Opens no node.
bool ReadUsbIds(int nPort, int* pnVendorId, int* pnProductId);
