// Timed transfers, command exchange and the device's messages.
#pragma once

#include "stdafx.h"

#define DEVICE_HWINFO_SIZE 64
#define COMMAND_WRITE_TIMEOUT 200
#define IDENTITY_READ_TIMEOUT 300
#define SERIAL_NUMBER_SIZE 32

// Command result codes.
enum
{
    COMMAND_SUCCESS = 0,
    COMMAND_TRANSFER_FAILED = 1,
    COMMAND_SHORT_TRANSFER = 2
};

// The 64 bytes of the last answer to the identity request; all zero at load
// and after every connection has ended.  Read and written with the API lock
// held.
extern unsigned char g_DeviceHWInfo[DEVICE_HWINFO_SIZE];

// Transfers on the port in g_hDevice.  The caller holds the API lock (or
// probes the port it alone has open), so no two exchanges mix on the wire.
int ReadData(unsigned char* pData, int nSize, unsigned int nTimeout);
int WriteData(unsigned char* pData, int nSize, unsigned int nTimeout);
void SwitchToDeviceControl();
int SendCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                int nReplyLength, unsigned int nTimeout);
int SendCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                  int* pnReplyLength, unsigned int nTimeout);
// SendCommandEx without its trace line, for a caller that judges the reply
// itself and traces the exchange with its own verdict (TraceExchange).
int SendCommandExUntraced(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                          int* pnReplyLength, unsigned int nTimeout);

// The trace of an exchange: TraceStart() before it (0 when the trace is off),
// TraceExchange() after it, as one line "<what>: sent .. | received .. |
// result <result> in <ms> ms".  Call TraceExchange only when TraceEnabled().
uint64_t TraceStart();
void TraceExchange(const char* szWhat, const unsigned char* pOut, int nOut,
                   const unsigned char* pIn, int nIn, const char* szResult, uint64_t nStartUs);

// The same transfers on a given descriptor.  hCancel, when not -1, is
// watched by every wait: once it is readable the transfer fails (-1).
int ReadPort(int fd, unsigned char* pData, int nSize, unsigned int nTimeout, int hCancel = -1);
int WritePort(int fd, const unsigned char* pData, int nSize, unsigned int nTimeout,
              int hCancel = -1);

// How a port answered the identity request.
enum IdentityAnswer
{
    IDENTITY_DEVICE, // 64 bytes with the signature
    IDENTITY_NONE,   // the request did not go out, or nothing came back in time
    IDENTITY_WRONG   // bytes came back, but not the device's answer
};
// The identity exchange on `fd`: pBlock (64 bytes) is zeroed, then receives
// the bytes read.  hCancel as for ReadPort: a cancelled exchange is no answer.
IdentityAnswer ExchangeIdentity(int fd, unsigned char* pBlock, int hCancel = -1);

// Both work on g_hDevice and g_DeviceHWInfo; the API lock is held.
int ReadDeviceHWInfo();
int IsTargetDevice();
// Decode g_DeviceHWInfo; the API lock is held.
void GetModelInfo(MODEL_INFORMATION* pModelInfo);
void GetHWInfo(HW_INFORMATION* pHWInfo);
// Decodes any identity block the way GetModelInfo decodes g_DeviceHWInfo.
void DecodeModelInfo(const unsigned char* pBlock, MODEL_INFORMATION* pModelInfo);
// The serial-number text "T%c%c%02d%02d-%02d%04d" of the model fields, into
// SERIAL_NUMBER_SIZE bytes, formatted without the printf family: the same
// bytes that snprintf writes, up to and with the terminating zero.
void FormatSerialNumber(const MODEL_INFORMATION& info, char* szText);
// The serial-number text of an identity block (DecodeModelInfo, then
// FormatSerialNumber), as ZELPGetSerialNumber gives it for that block.
void FormatBlockSerialNumber(const unsigned char* pBlock, char* szText);
