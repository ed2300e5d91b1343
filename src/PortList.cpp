#include "PortList.h"
#include "BackgroundClose.h"
#include "Candidate.h"
#include "CarrierWatch.h"
#include "Device.h"
#include "LockFile.h"
#include "NodePath.h"
#include "PortHolders.h"
#include "Protocol.h"
#include "SizedRecord.h"
#include "UsbFilter.h"
#include "UsbInfo.h"
#include "main.h"

#include <stddef.h>
#include <sys/stat.h>

#include <algorithm>

namespace
{
const int NODE_COUNT = DEVICE_SCAN_LAST_PORT + 1;

void SetHolder(ZELP_PORT_DETAILS* pPort, int nKind, int nPid)
{
    pPort->nHolderKind = nKind;
    pPort->nHolderPid = nPid;
    pPort->Info.nHolderPid = nPid;
}

// The process that has a node open: the holder of a node in exclusive mode,
// else the opener without a lock of a node that gave no answer.
void NameOpener(ZELP_PORT_DETAILS* pPort, int nPid)
{
    if (pPort->nHolderKind == ZELP_HOLDER_EXCLUSIVE)
    {
        SetHolder(pPort, ZELP_HOLDER_EXCLUSIVE, nPid);
        return;
    }
    // Info.nHolderPid names holders of busy nodes only.
    pPort->nHolderKind = ZELP_HOLDER_OPEN;
    pPort->nHolderPid = nPid;
}

// What can be told without opening the node: lock files, flock holders
// (/proc/locks) and whether this user may open it.  False when the node has
// gone meanwhile.
bool DescribeWithoutOpening(ZELP_PORT_DETAILS* pPort)
{
    ZELP_PORT_INFO& info = pPort->Info;
    int nPid = FindLockFileHolder(info.szPath);
    if (nPid != 0)
    {
        info.nState = ZELP_PORT_BUSY;
        SetHolder(pPort, ZELP_HOLDER_LOCK_FILE, nPid);
        return true;
    }
    if (FindLockHolder(info.szPath, &nPid))
    {
        info.nState = ZELP_PORT_BUSY;
        SetHolder(pPort, ZELP_HOLDER_LOCK, nPid);
        return true;
    }
    if (faccessat(AT_FDCWD, info.szPath, R_OK | W_OK, AT_EACCESS) != 0)
    {
        info.nError = errno;
        info.nState = ZELP_PORT_NO_ACCESS;
        return errno != ENOENT;
    }
    info.nState = ZELP_PORT_NOT_PROBED;
    return true;
}

// Opens the node the way a search does and asks for its identity; the line
// is left as found.  *pNode gets the inode of a node that opened
// and gave no answer, or that is in exclusive mode, for the opener look-up.
bool ProbeNode(ZELP_PORT_DETAILS* pPort, NodeId* pNode)
{
    ZELP_PORT_INFO& info = pPort->Info;
    NodeReport report;
    const int fd = OpenCandidate(info.szPath, &report);
    if (fd == -1)
    {
        info.nError = report.nError;
        info.nState = report.outcome == NODE_BUSY ? ZELP_PORT_BUSY : ZELP_PORT_NO_ACCESS;
        if (report.outcome == NODE_BUSY)
        {
            info.nError = 0;
            SetHolder(pPort, report.holder.nKind, report.holder.nPid);
            if (report.holder.nKind == ZELP_HOLDER_EXCLUSIVE)
            {
                *pNode = report.node;
            }
        }
        return report.outcome != NODE_ABSENT;
    }
    SavedLine saved;
    ConfigureLine(fd, &saved);
    unsigned char block[DEVICE_HWINFO_SIZE];
    if (ExchangeIdentity(fd, block) == IDENTITY_DEVICE)
    {
        info.nState = ZELP_PORT_DEVICE;
        FormatBlockSerialNumber(block, info.szDeviceSerial);
    }
    else
    {
        info.nState = ZELP_PORT_OTHER;
        *pNode = report.node;
    }
    CloseCandidate(fd, saved);
    return true;
}

// Fills *pPort for node nPort, which exists.  False when it has gone
// meanwhile.
bool DescribeNode(int nPort, bool bProbe, const CUsbFilter& filter, ZELP_PORT_DETAILS* pPort,
                  NodeId* pNode)
{
    memset(pPort, 0, sizeof(*pPort));
    *pNode = NodeId{0, 0};
    pPort->nSize = sizeof(*pPort);
    ZELP_PORT_INFO& info = pPort->Info;
    info.nPort = nPort;
    FormatNodePath(nPort, info.szPath, sizeof(info.szPath));
    info.nVendorId = -1;
    info.nProductId = -1;
    DescribeUsbDevice(nPort, &info);

    // Under the API lock, like a probe of the search: the two never meet on
    // one node, and the connection's identity does not change meanwhile.
    CAutoAPILock lock;
    if (DeviceCheckPath(info.szPath))
    {
        info.nState = ZELP_PORT_CONNECTED;
        FormatBlockSerialNumber(g_DeviceHWInfo, info.szDeviceSerial);
        return true;
    }
    // Still ours, waiting for its carrier: not opened (the library holds its
    // lock).
    if (g_CarrierWatch.Holds(info.szPath, info.szDeviceSerial))
    {
        info.nState = ZELP_PORT_NO_CARRIER;
        return true;
    }
    // Its open would wait for that close, with the API lock held.
    if (IsClosingInBackground(info.szPath))
    {
        info.nState = ZELP_PORT_CLOSING;
        return true;
    }
    if (!filter.Allows(info.nVendorId, info.nProductId))
    {
        info.nState = ZELP_PORT_FILTERED;
        return true;
    }
    return bProbe ? ProbeNode(pPort, pNode) : DescribeWithoutOpening(pPort);
}

bool NodeExists(int nPort)
{
    char szPath[DEVICE_PATH_SIZE];
    FormatNodePath(nPort, szPath, sizeof(szPath));
    struct stat info;
    return stat(szPath, &info) == 0;
}

// Describes every node that exists, in order, handing each to store(index,
// record); returns their number.  The nodes to look for openers of go to
// pOpenerIndexes / pOpenerNodes (at most NODE_COUNT) when given.
template <typename Store>
int ListNodes(bool bProbe, Store store, int* pOpenerIndexes, NodeId* pOpenerNodes,
              int* pnOpenerNodes)
{
    const CUsbFilter filter = CurrentUsbFilter();
    int nFound = 0;
    for (int n = 0; n <= DEVICE_SCAN_LAST_PORT; ++n)
    {
        ZELP_PORT_DETAILS port;
        NodeId node{0, 0};
        if (!NodeExists(n) || !DescribeNode(n, bProbe, filter, &port, &node))
        {
            continue;
        }
        store(nFound, port);
        if (IsKnown(node) && pnOpenerNodes != nullptr)
        {
            pOpenerIndexes[*pnOpenerNodes] = nFound;
            pOpenerNodes[(*pnOpenerNodes)++] = node;
        }
        ++nFound;
    }
    return nFound;
}
} // namespace

int ListPorts(ZELP_PORT_INFO* pPorts, int nMaxPorts, bool bProbe)
{
    return ListNodes(
        bProbe,
        [pPorts, nMaxPorts](int nIndex, const ZELP_PORT_DETAILS& port)
        {
            if (nIndex < nMaxPorts)
            {
                pPorts[nIndex] = port.Info;
            }
        },
        nullptr, nullptr, nullptr);
}

int ListPortDetails(ZELP_PORT_DETAILS* pPorts, int nMaxPorts, int nRecordSize, bool bProbe)
{
    char* const pBytes = reinterpret_cast<char*>(pPorts);
    const size_t nStride = static_cast<size_t>(nRecordSize);
    const size_t nCopied = std::min(nStride, sizeof(ZELP_PORT_DETAILS));
    int openerIndexes[NODE_COUNT];
    NodeId openerNodes[NODE_COUNT];
    int nOpenerNodes = 0;
    const int nFound = ListNodes(
        bProbe,
        [=](int nIndex, const ZELP_PORT_DETAILS& port)
        {
            if (nIndex < nMaxPorts)
            {
                ZELP_PORT_DETAILS record = port;
                record.nSize = static_cast<int>(nCopied);
                memcpy(pBytes + static_cast<size_t>(nIndex) * nStride, &record, nCopied);
            }
        },
        openerIndexes, openerNodes, &nOpenerNodes);

    // A node that gave no answer is explained by another process that has it
    // open without a lock; one in exclusive mode by the process that set it.
    int pids[NODE_COUNT];
    FindOpeners(openerNodes, pids, nOpenerNodes);
    for (int i = 0; i < nOpenerNodes; ++i)
    {
        if (pids[i] == 0 || openerIndexes[i] >= nMaxPorts)
        {
            continue;
        }
        char* const pRecord = pBytes + static_cast<size_t>(openerIndexes[i]) * nStride;
        ZELP_PORT_DETAILS record{};
        memcpy(&record, pRecord, nCopied);
        NameOpener(&record, pids[i]);
        memcpy(pRecord, &record, nCopied);
    }
    return nFound;
}

bool ProbePort(int nPort, ZELP_PORT_DETAILS* pPort)
{
    NodeId node{0, 0};
    if (!NodeExists(nPort) || !DescribeNode(nPort, true, CurrentUsbFilter(), pPort, &node))
    {
        return false;
    }
    int nPid = 0;
    if (IsKnown(node))
    {
        FindOpeners(&node, &nPid, 1);
    }
    if (nPid != 0)
    {
        NameOpener(pPort, nPid);
    }
    return true;
}

static_assert(offsetof(ZELP_PORT_DETAILS, nHolderPid) + sizeof(int) == ZELP_PORT_DETAILS_SIZE_1,
              "the first version of the record keeps its size");

extern "C" int ZELPListPortDetails(ZELP_PORT_DETAILS* pPorts, int nMaxPorts, int nFlags)
{
    if (nMaxPorts < 0 || (pPorts == nullptr && nMaxPorts != 0))
    {
        return -1;
    }
    const int nRecordSize = nMaxPorts == 0 ? ZELP_PORT_DETAILS_SIZE_1 : pPorts[0].nSize;
    if (SizedRecordBytes(nRecordSize, {ZELP_PORT_DETAILS_SIZE_1}) == 0)
    {
        return -1;
    }
    return ListPortDetails(pPorts, nMaxPorts, nRecordSize, (nFlags & ZELP_LIST_PROBE) != 0);
}

extern "C" int ZELPProbePort(int nPort, ZELP_PORT_DETAILS* pPort)
{
    if (pPort == nullptr || SizedRecordBytes(pPort->nSize, {ZELP_PORT_DETAILS_SIZE_1}) == 0)
    {
        return -1;
    }
    ZELP_PORT_DETAILS port;
    if (!ProbePort(nPort, &port))
    {
        return 0;
    }
    FillSizedRecord(pPort, port, {ZELP_PORT_DETAILS_SIZE_1});
    return 1;
}
