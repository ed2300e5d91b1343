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

// True when the terminal on fd has been hung up (a read of 0 bytes means end
// of input there, not "nothing yet").
bool IsHungUp(int fd)
{
    pollfd pfd;
    pfd.fd = fd;
    pfd.events = 0;
    pfd.revents = 0;
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ssize_t TransferOnce(int fd, unsigned char* pData, int nSize, bool bWrite)
{
    return bWrite ? write(fd, pData, static_cast<size_t>(nSize))
                  : read(fd, pData, static_cast<size_t>(nSize));
}

// One read or one write on the port.  A write is tried at once and waits for
// room only when the port refuses it; a read waits for input first.  The
// time-out is carried across EAGAIN retries: each wait gets only what earlier
// waits of this call left, and the pauses between them do not count.  A
// port that turns out to be hung up ends its connection.  hCancel (when not
// -1) readable ends every wait of the transfer, which then fails.
int TransferData(int fd, unsigned char* pData, int nSize, unsigned int nTimeout, bool bWrite,
                 int hCancel)
{
    if (fd == -1 || nSize < 0)
    {
        return -1;
    }
    const short events = bWrite ? POLLOUT : POLLIN;
    uint64_t nLeftUs = TimeoutToMicroseconds(nTimeout);
    uint64_t nStartUs = 0;
    bool bWaitFirst = !bWrite;
    for (;;)
    {
        if (bWaitFirst && WaitDeviceReady(fd, events, nLeftUs, &nStartUs, hCancel) <= 0)
        {
            return -1;
        }
        const ssize_t nDone = TransferOnce(fd, pData, nSize, bWrite);
        if (nDone != -1)
        {
            if (nDone == 0 && nSize > 0 && !bWrite && IsHungUp(fd))
            {
                DevicePortFailedLocked(fd);
            }
            return static_cast<int>(nDone);
        }
        if (errno == EIO)
        {
            DevicePortFailedLocked(fd);
            return -1;
        }
        if (!WouldBlock())
        {
            return -1;
        }
        if (bWaitFirst)
        {
            Spend(&nLeftUs, nStartUs);
            usleep(EAGAIN_PAUSE_US);
        }
        bWaitFirst = true;
    }
}

const char* ResultText(int nResult)
{
    switch (nResult)
    {
    case COMMAND_SUCCESS:
        return "0 (success)";
    case COMMAND_TRANSFER_FAILED:
        return "1 (transfer failed)";
    case COMMAND_SHORT_TRANSFER:
        return "2 (short transfer)";
    default:
        return "?";
    }
}
} // namespace

void TraceExchange(const char* szWhat, const unsigned char* pOut, int nOut,
                   const unsigned char* pIn, int nIn, const char* szResult, uint64_t nStartUs)
{
    char szOut[200];
    char szIn[200];
    FormatHex(pOut, nOut, szOut, sizeof(szOut));
    FormatHex(pIn, nIn, szIn, sizeof(szIn));
    const uint64_t nElapsedUs = GetMonotonicMicroseconds() - nStartUs;
    TraceLine("%s: sent %s | received %s | result %s in %llu.%03llu ms", szWhat, szOut, szIn,
              szResult, static_cast<unsigned long long>(nElapsedUs / 1000u),
              static_cast<unsigned long long>(nElapsedUs % 1000u));
}

uint64_t TraceStart()
{
    return TraceEnabled() ? GetMonotonicMicroseconds() : 0;
}

int ReadPort(int fd, unsigned char* pData, int nSize, unsigned int nTimeout, int hCancel)
{
    return TransferData(fd, pData, nSize, nTimeout, false, hCancel);
}

int WritePort(int fd, const unsigned char* pData, int nSize, unsigned int nTimeout, int hCancel)
{
    // write(2) does not change the bytes.
    return TransferData(fd, const_cast<unsigned char*>(pData), nSize, nTimeout, true, hCancel);
}

int ReadData(unsigned char* pData, int nSize, unsigned int nTimeout)
{
    return ReadPort(g_hDevice, pData, nSize, nTimeout);
}

int WriteData(unsigned char* pData, int nSize, unsigned int nTimeout)
{
    return WritePort(g_hDevice, pData, nSize, nTimeout);
}

void SwitchToDeviceControl()
{
    unsigned char byControl = 0x43;
    const uint64_t nStartUs = TraceStart();
    const int nWritten = WriteData(&byControl, 1, COMMAND_WRITE_TIMEOUT);
    if (TraceEnabled())
    {
        TraceExchange("device control", &byControl, 1, nullptr, 0,
                      nWritten == 1 ? "written" : "not written", nStartUs);
    }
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

// Reads the reply of a command exchange into pReply; *pnRead gets the count.
int ReadReply(unsigned char* pReply, int nReplyLength, unsigned int nTimeout, int* pnRead)
{
    *pnRead = ReadData(pReply, nReplyLength, nTimeout);
    if (*pnRead == -1)
    {
        return COMMAND_TRANSFER_FAILED;
    }
    return *pnRead == nReplyLength ? COMMAND_SUCCESS : COMMAND_SHORT_TRANSFER;
}

// A command exchange, traced as one event unless bTraced is false: the
// request, then, when pnReplyLength is given, the reply into pReply; a short
// reply leaves its length in *pnReplyLength.
int ExchangeCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                    int* pnReplyLength, unsigned int nTimeout, bool bTraced)
{
    const uint64_t nStartUs = TraceStart();
    int nRead = 0;
    int nResult = WriteCommand(pCommand, nCommandLength);
    if (nResult == COMMAND_SUCCESS && pnReplyLength != nullptr)
    {
        nResult = ReadReply(pReply, *pnReplyLength, nTimeout, &nRead);
        if (nResult == COMMAND_SHORT_TRANSFER)
        {
            *pnReplyLength = nRead;
        }
    }
    if (bTraced && TraceEnabled())
    {
        TraceExchange("command", pCommand, nCommandLength, pReply, nRead, ResultText(nResult),
                      nStartUs);
    }
    return nResult;
}

int CheckedCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                     int* pnReplyLength, unsigned int nTimeout, bool bTraced)
{
    if (nCommandLength < 0 || (pnReplyLength != nullptr && *pnReplyLength < 0))
    {
        return COMMAND_TRANSFER_FAILED;
    }
    return ExchangeCommand(pCommand, nCommandLength, pReply,
                           pReply != nullptr ? pnReplyLength : nullptr, nTimeout, bTraced);
}
} // namespace

int SendCommand(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                int nReplyLength, unsigned int nTimeout)
{
    if (nCommandLength < 0 || nReplyLength < 0)
    {
        return COMMAND_TRANSFER_FAILED;
    }
    int nLength = nReplyLength;
    const bool bReadReply = nReplyLength != 0 && pReply != nullptr;
    return ExchangeCommand(pCommand, nCommandLength, pReply, bReadReply ? &nLength : nullptr,
                           nTimeout, true);
}

int SendCommandEx(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                  int* pnReplyLength, unsigned int nTimeout)
{
    return CheckedCommandEx(pCommand, nCommandLength, pReply, pnReplyLength, nTimeout, true);
}

int SendCommandExUntraced(unsigned char* pCommand, int nCommandLength, unsigned char* pReply,
                          int* pnReplyLength, unsigned int nTimeout)
{
    return CheckedCommandEx(pCommand, nCommandLength, pReply, pnReplyLength, nTimeout, false);
}

IdentityAnswer ExchangeIdentity(int fd, unsigned char* pBlock, int hCancel)
{
    static const unsigned char kIdentityRequest[5] = {0x12, 0x55, 0xAA, 0x00, 0x00};
    const uint64_t nStartUs = TraceStart();
    memset(pBlock, 0, DEVICE_HWINFO_SIZE);
    IdentityAnswer answer = IDENTITY_NONE;
    int nRead = 0;
    if (WritePort(fd, kIdentityRequest, sizeof(kIdentityRequest), COMMAND_WRITE_TIMEOUT, hCancel) ==
        static_cast<int>(sizeof(kIdentityRequest)))
    {
        nRead = ReadPort(fd, pBlock, DEVICE_HWINFO_SIZE, IDENTITY_READ_TIMEOUT, hCancel);
        if (nRead == DEVICE_HWINFO_SIZE && pBlock[5] == 0x54 && pBlock[6] == 0x41 &&
            pBlock[7] == 0x56)
        {
            answer = IDENTITY_DEVICE;
        }
        else if (nRead > 0)
        {
            answer = IDENTITY_WRONG;
        }
    }
    if (TraceEnabled())
    {
        static const char* const kAnswers[] = {"device", "no answer", "wrong answer"};
        TraceExchange("identity", kIdentityRequest, sizeof(kIdentityRequest), pBlock,
                      nRead > 0 ? nRead : 0, kAnswers[answer], nStartUs);
    }
    return answer;
}

int ReadDeviceHWInfo()
{
    return ExchangeIdentity(g_hDevice, g_DeviceHWInfo) == IDENTITY_DEVICE ? 1 : 0;
}

int IsTargetDevice()
{
    return ReadDeviceHWInfo();
}

void DecodeModelInfo(const unsigned char* pBlock, MODEL_INFORMATION* pModelInfo)
{
    pModelInfo->chModel1 = static_cast<char>(pBlock[6]);
    pModelInfo->chModel2 = static_cast<char>(pBlock[7]);
    pModelInfo->chModel3 = static_cast<char>(pBlock[8]);
    pModelInfo->chModel4 = static_cast<char>(pBlock[9]);
    pModelInfo->nModel5 = pBlock[11] * 256 + pBlock[12];
    pModelInfo->nModel6 = pBlock[10];
}

void GetModelInfo(MODEL_INFORMATION* pModelInfo)
{
    DecodeModelInfo(g_DeviceHWInfo, pModelInfo);
}

void GetHWInfo(HW_INFORMATION* pHWInfo)
{
    pHWInfo->nHW1 = g_DeviceHWInfo[14];
    pHWInfo->nHW2 = g_DeviceHWInfo[15];
    pHWInfo->nHW3 = g_DeviceHWInfo[13];
}

namespace
{
// "00" to "99".
struct DigitPairs
{
    char text[200];
    constexpr DigitPairs() : text()
    {
        for (std::size_t i = 0; i < 100; ++i)
        {
            text[2 * i] = static_cast<char>('0' + i / 10);
            text[2 * i + 1] = static_cast<char>('0' + i % 10);
        }
    }
};
constexpr DigitPairs kDigitPairs;

// nValue is 0 to 99.
char* PutPair(char* p, int nValue)
{
    const std::size_t nAt = 2 * static_cast<std::size_t>(nValue);
    p[0] = kDigitPairs.text[nAt];
    p[1] = kDigitPairs.text[nAt + 1];
    return p + 2;
}

// printf's %0<width>d: the sign, then zeros up to the width, then the digits.
char* PutDecimal(char* p, int nValue, int nWidth)
{
    // The values a device sends: two digits, or four.
    if (nValue >= 0 && nValue < 100 && nWidth == 2)
    {
        return PutPair(p, nValue);
    }
    if (nValue >= 0 && nValue < 10000 && nWidth == 4)
    {
        return PutPair(PutPair(p, nValue / 100), nValue % 100);
    }
    char digits[12];
    int nDigits = 0;
    // Widen first: the magnitude of INT_MIN does not fit an int.
    long long nMagnitude = nValue < 0 ? -static_cast<long long>(nValue) : nValue;
    do
    {
        digits[nDigits++] = static_cast<char>('0' + nMagnitude % 10);
        nMagnitude /= 10;
    } while (nMagnitude != 0);
    if (nValue < 0)
    {
        *p++ = '-';
        --nWidth;
    }
    for (int i = nDigits; i < nWidth; ++i)
    {
        *p++ = '0';
    }
    while (nDigits > 0)
    {
        *p++ = digits[--nDigits];
    }
    return p;
}
} // namespace

void FormatSerialNumber(const MODEL_INFORMATION& info, char* szText)
{
    // At most 20 characters on any target: the buffer always holds the text.
    char* p = szText;
    *p++ = 'T';
    *p++ = info.chModel1;
    *p++ = info.chModel2;
    p = PutDecimal(p, info.chModel3, 2);
    p = PutDecimal(p, info.chModel4, 2);
    *p++ = '-';
    p = PutDecimal(p, info.nModel6, 2);
    p = PutDecimal(p, info.nModel5, 4);
    *p = '\0';
}

void FormatBlockSerialNumber(const unsigned char* pBlock, char* szText)
{
    MODEL_INFORMATION model;
    DecodeModelInfo(pBlock, &model);
    FormatSerialNumber(model, szText);
}
