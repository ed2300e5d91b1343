// What sysfs tells of the USB device behind a node.
#pragma once

#include "stdafx.h"

// Fills the USB fields of pInfo (ids, manufacturer, product, serial) for
// node nPort; fields sysfs does not give are left as they are.
void DescribeUsbDevice(int nPort, ZELP_PORT_INFO* pInfo);
