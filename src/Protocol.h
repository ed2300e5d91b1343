// Timed transfers, command exchange and the device's messages.
#pragma once

#include "stdafx.h"

#define DEVICE_HWINFO_SIZE 64
#define COMMAND_WRITE_TIMEOUT 200
#define IDENTITY_READ_TIMEOUT 300

// Command result codes.
enum
{
    COMMAND_SUCCESS = 0,
    COMMAND_TRANSFER_FAILED = 1,
    COMMAND_SHORT_TRANSFER = 2
};

// The 64 bytes of the last answer to the identity request; all zero at load
// and after every connection has ended.
extern unsigned char g_DeviceHWInfo[DEVICE_HWINFO_SIZE];

int ReadData(unsigned char* pData, int nSize, unsigned int nTimeout);
int WriteData(unsigned char* pData, int nSize, unsigned int nTimeout);
void SwitchToDeviceControl();
int SendCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                int nReplyLength, unsigned int nTimeout);
int SendCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                  int* pnReplyLength, unsigned int nTimeout);

int ReadDeviceHWInfo();
int IsTargetDevice();
void GetModelInfo(MODEL_INFORMATION* pModelInfo);
void GetHWInfo(HW_INFORMATION* pHWInfo);
