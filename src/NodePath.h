// Names of the device nodes: /dev/ttyACM<n>.
#pragma once

#include "stdafx.h"

#define DEVICE_DIR "/dev"
#define NODE_PREFIX "ttyACM"

// "/dev/ttyACM<nPort>" into szPath (nSize bytes).
void FormatNodePath(int nPort, char* szPath, size_t nSize);

// True when szName (a name in /dev) is ttyACM<nPort>, or, with nPort -1,
// any ttyACM<digits>.
bool IsNodeName(const char* szName, int nPort);
