#include "PortList.h"
#include "BackgroundClose.h"
#include "Candidate.h"
#include "Device.h"
#include "NodePath.h"
#include "PortHolders.h"
#include "Protocol.h"
#include "UsbInfo.h"
#include "main.h"

#include <sys/stat.h>

namespace
{
void FormatDeviceSerial(const unsigned char* pBlock, char* szText)
{
    MODEL_INFORMATION model;
    DecodeModelInfo(pBlock, &model);
    FormatSerialNumber(model, szText);
}

// Fills pInfo for node nPort, which exists.  False when it has gone meanwhile.
bool DescribeNode(int nPort, bool bProbe, ZELP_PORT_INFO* pInfo)
{
    memset(pInfo, 0, sizeof(*pInfo));
    pInfo->nPort = nPort;
    FormatNodePath(nPort, pInfo->szPath, sizeof(pInfo->szPath));
    pInfo->nVendorId = -1;
    pInfo->nProductId = -1;
    DescribeUsbDevice(nPort, pInfo);

    // Under the API lock, like a probe of the search: the two never meet on
    // one node, and the connection's identity does not change meanwhile.
    CAutoAPILock lock;
    if (DeviceCheckPath(pInfo->szPath))
    {
        pInfo->nState = ZELP_PORT_CONNECTED;
        FormatDeviceSerial(g_DeviceHWInfo, pInfo->szDeviceSerial);
        return true;
    }
    // Its open would wait for that close, with the API lock held.
    if (IsClosingInBackground(pInfo->szPath))
    {
        pInfo->nState = ZELP_PORT_CLOSING;
        return true;
    }
    NodeOutcome outcome = NODE_ABSENT;
    const int fd = OpenCandidate(pInfo->szPath, &outcome, &pInfo->nError);
    if (fd == -1)
    {
        pInfo->nState = outcome == NODE_BUSY ? ZELP_PORT_BUSY : ZELP_PORT_NO_ACCESS;
        if (outcome == NODE_BUSY)
        {
            pInfo->nError = 0;
            pInfo->nHolderPid = FindLockHolder(pInfo->szPath);
        }
        return outcome != NODE_ABSENT;
    }
    pInfo->nState = ZELP_PORT_NOT_PROBED;
    if (bProbe)
    {
        ConfigureLine(fd);
        unsigned char block[DEVICE_HWINFO_SIZE];
        if (ExchangeIdentity(fd, block) == IDENTITY_DEVICE)
        {
            pInfo->nState = ZELP_PORT_DEVICE;
            FormatDeviceSerial(block, pInfo->szDeviceSerial);
        }
        else
        {
            pInfo->nState = ZELP_PORT_OTHER;
        }
    }
    CloseCandidate(fd);
    return true;
}
} // namespace

int ListPorts(ZELP_PORT_INFO* pPorts, int nMaxPorts, bool bProbe)
{
    int nFound = 0;
    for (int n = 0; n <= DEVICE_SCAN_LAST_PORT; ++n)
    {
        char szPath[DEVICE_PATH_SIZE];
        FormatNodePath(n, szPath, sizeof(szPath));
        struct stat info;
        if (stat(szPath, &info) != 0)
        {
            continue;
        }
        ZELP_PORT_INFO port;
        if (!DescribeNode(n, bProbe, &port))
        {
            continue;
        }
        if (nFound < nMaxPorts)
        {
            pPorts[nFound] = port;
        }
        ++nFound;
    }
    return nFound;
}
