#include "Protocol.h"
#include "Device.h"
#include "Utils.h"

unsigned char g_DeviceHWInfo[DEVICE_HWINFO_SIZE] = {};

namespace
{
const unsigned int INFINITE_TIMEOUT = 0xFFFFFFFFu;
const unsigned int EAGAIN_PAUSE_US = 10000;

uint64_t TimeoutToMicroseconds(unsigned int nTimeout)
{
    if (nTimeout == INFINITE_TIMEOUT)
    {
        return UINT64_MAX;
    }
    return static_cast<uint64_t>(nTimeout) * 1000u;
}

// A transfer charges a wait (WaitDeviceReady notes when it began) only when
// it goes on after EAGAIN, so one that succeeds at once reads the clock once.
void Spend(uint64_t* pnLeftUs, uint64_t nStartUs)
{
    if (*pnLeftUs != UINT64_MAX)
    {
        const uint64_t nSpent = GetMonotonicMicroseconds() - nStartUs;
        *pnLeftUs = nSpent >= *pnLeftUs ? 0 : *pnLeftUs - nSpent;
    }
}

bool WouldBlock()
{
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

ssize_t TransferOnce(int fd, unsigned char* pData, int nSize, bool bWrite)
{
    return bWrite ? write(fd, pData, static_cast<size_t>(nSize))
                  : read(fd, pData, static_cast<size_t>(nSize));
}

// One read or one write on the port, after a readiness wait.  The time-out
// is carried across EAGAIN retries: each wait gets only what earlier waits of
// this call left, and the pauses between them do not count.
int TransferData(unsigned char* pData, int nSize, unsigned int nTimeout, bool bWrite)
{
    const int fd = g_hDevice;
    if (fd == -1 || nSize < 0)
    {
        return -1;
    }
    const short events = bWrite ? POLLOUT : POLLIN;
    uint64_t nLeftUs = TimeoutToMicroseconds(nTimeout);
    uint64_t nStartUs = 0;

    bool bReady = false;
    if (bWrite)
    {
        // The preliminary wait for output room: when it runs out, the call
        // has spent its one time-out and fails; when the port is ready, the
        // write follows without waiting again.
        const int nReady = WaitDeviceReady(fd, events, nLeftUs, &nStartUs);
        if (nReady == 0)
        {
            return -1;
        }
        bReady = nReady > 0;
        if (!bReady)
        {
            Spend(&nLeftUs, nStartUs);
        }
    }
    for (;;)
    {
        if (!bReady)
        {
            if (WaitDeviceReady(fd, events, nLeftUs, &nStartUs) <= 0)
            {
                return -1;
            }
        }
        bReady = false;
        const ssize_t nDone = TransferOnce(fd, pData, nSize, bWrite);
        if (nDone != -1)
        {
            return static_cast<int>(nDone);
        }
        if (!WouldBlock())
        {
            return -1;
        }
        Spend(&nLeftUs, nStartUs);
        usleep(EAGAIN_PAUSE_US);
    }
}
} // namespace

int ReadData(unsigned char* pData, int nSize, unsigned int nTimeout)
{
    return TransferData(pData, nSize, nTimeout, false);
}

int WriteData(unsigned char* pData, int nSize, unsigned int nTimeout)
{
    return TransferData(pData, nSize, nTimeout, true);
}

void SwitchToDeviceControl()
{
    unsigned char byControl = 0x43;
    WriteData(&byControl, 1, COMMAND_WRITE_TIMEOUT);
}

namespace
{
// The write half of a command exchange: 0 when the whole request went out.
int WriteCommand(unsigned char* pCommand, int nCommandLength)
{
    const int nWritten = WriteData(pCommand, nCommandLength, COMMAND_WRITE_TIMEOUT);
    if (nWritten == -1)
    {
        return COMMAND_TRANSFER_FAILED;
    }
    if (nWritten != nCommandLength)
    {
        return COMMAND_SHORT_TRANSFER;
    }
    return COMMAND_SUCCESS;
}
} // namespace

int SendCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                int nReplyLength, unsigned int nTimeout)
{
    if (nCommandLength < 0 || nReplyLength < 0)
    {
        return COMMAND_TRANSFER_FAILED;
    }
    const int nResult = WriteCommand(pCommand, nCommandLength);
    if (nResult != COMMAND_SUCCESS)
    {
        return nResult;
    }
    if (nReplyLength == 0 || pReply == nullptr)
    {
        return COMMAND_SUCCESS;
    }
    const int nRead = ReadData(pReply, nReplyLength, nTimeout);
    if (nRead == -1)
    {
        return COMMAND_TRANSFER_FAILED;
    }
    return nRead == nReplyLength ? COMMAND_SUCCESS : COMMAND_SHORT_TRANSFER;
}

int SendCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                  int* pnReplyLength, unsigned int nTimeout)
{
    if (nCommandLength < 0 || (pnReplyLength != nullptr && *pnReplyLength < 0))
    {
        return COMMAND_TRANSFER_FAILED;
    }
    const int nResult = WriteCommand(pCommand, nCommandLength);
    if (nResult != COMMAND_SUCCESS)
    {
        return nResult;
    }
    if (pnReplyLength == nullptr || pReply == nullptr)
    {
        return COMMAND_SUCCESS;
    }
    const int nRead = ReadData(pReply, *pnReplyLength, nTimeout);
    if (nRead == -1)
    {
        return COMMAND_TRANSFER_FAILED;
    }
    if (nRead == *pnReplyLength)
    {
        return COMMAND_SUCCESS;
    }
    *pnReplyLength = nRead;
    return COMMAND_SHORT_TRANSFER;
}

int ReadDeviceHWInfo()
{
    static const unsigned char kIdentityRequest[5] = {0x12, 0x55, 0xAA, 0x00, 0x00};
    unsigned char request[sizeof(kIdentityRequest)];
    memcpy(request, kIdentityRequest, sizeof(request));

    memset(g_DeviceHWInfo, 0, sizeof(g_DeviceHWInfo));
    if (WriteData(request, sizeof(request), COMMAND_WRITE_TIMEOUT) !=
        static_cast<int>(sizeof(request)))
    {
        return 0;
    }
    memset(g_DeviceHWInfo, 0, sizeof(g_DeviceHWInfo));
    if (ReadData(g_DeviceHWInfo, sizeof(g_DeviceHWInfo), IDENTITY_READ_TIMEOUT) !=
        static_cast<int>(sizeof(g_DeviceHWInfo)))
    {
        return 0;
    }
    return g_DeviceHWInfo[5] == 0x54 && g_DeviceHWInfo[6] == 0x41 && g_DeviceHWInfo[7] == 0x56;
}

int IsTargetDevice()
{
    return ReadDeviceHWInfo();
}

void GetModelInfo(MODEL_INFORMATION* pModelInfo)
{
    pModelInfo->chModel1 = static_cast<char>(g_DeviceHWInfo[6]);
    pModelInfo->chModel2 = static_cast<char>(g_DeviceHWInfo[7]);
    pModelInfo->chModel3 = static_cast<char>(g_DeviceHWInfo[8]);
    pModelInfo->chModel4 = static_cast<char>(g_DeviceHWInfo[9]);
    pModelInfo->nModel5 = g_DeviceHWInfo[11] * 256 + g_DeviceHWInfo[12];
    pModelInfo->nModel6 = g_DeviceHWInfo[10];
}

void GetHWInfo(HW_INFORMATION* pHWInfo)
{
    pHWInfo->nHW1 = g_DeviceHWInfo[14];
    pHWInfo->nHW2 = g_DeviceHWInfo[15];
    pHWInfo->nHW3 = g_DeviceHWInfo[13];
}
