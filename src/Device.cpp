#include "Device.h"
#include "BackgroundClose.h"
#include "Candidate.h"
#include "CarrierWatch.h"
#include "LockFile.h"
#include "NodePath.h"
#include "NodeWatch.h"
#include "Protocol.h"
#include "Readiness.h"
#include "SearchStatus.h"
#include "SerialFilter.h"
#include "SimpleCriticalSection.h"
#include "UsbFilter.h"
#include "Utils.h"
#include "Wakeup.h"
#include "main.h"

#include <linux/serial.h>
#include <limits.h>
#include <sys/ioctl.h>

#include <new>

std::atomic<int> g_hDevice{-1};
char g_szDevicePath[DEVICE_PATH_SIZE] = {};
std::atomic<uint64_t> g_nReadTimeout{100};
std::atomic<uint64_t> g_nWriteTimeout{200};

// Guards g_szDevicePath and the connection number: the monitor compares the
// path while the connection thread may be writing it.  A leaf lock: nothing
// else is taken while it is held.
CSimpleCriticalSection g_DevicePathCriticalSection
    __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));

namespace
{
// The current connection's number (0: none), and the last one handed out.
std::atomic<unsigned> g_nConnection{0};
unsigned g_nLastConnection = 0;
// The node number of the connection's port, and whether it has modem lines
// (a pty has none), read when it was kept: once it has hung up it can no
// longer say.  Written and read with the API lock held.
int g_nDevicePort = -1;
bool g_bDeviceModemLines = false;

// A path makes a new connection on node nPort; nullptr ends it.
void SetDevicePath(const char* szPath, int nPort = -1)
{
    CAutoCriticalSection lock(g_DevicePathCriticalSection);
    memset(g_szDevicePath, 0, sizeof(g_szDevicePath));
    g_nDevicePort = nPort;
    if (szPath == nullptr)
    {
        g_nConnection = 0;
        return;
    }
    snprintf(g_szDevicePath, sizeof(g_szDevicePath), "%s", szPath);
    // 0 stands for no connection: the count starts again at 1.
    g_nLastConnection = g_nLastConnection == UINT_MAX ? 1 : g_nLastConnection + 1;
    g_nConnection = g_nLastConnection;
}

// Output the device has not taken yet gets a short time to leave; what is
// still queued after that is discarded before the close.  The port is going
// away, and a device that stopped reading would otherwise hold the close for
// the driver's closing wait.  Only for the port the library kept.
const unsigned int CLOSE_DRAIN_STEP_US = 5000;
const int CLOSE_DRAIN_STEPS = 40;

void ClosePort(int fd)
{
    int nPending = 0;
    bool bKnown = ioctl(fd, TIOCOUTQ, &nPending) == 0;
    for (int i = 0; i < CLOSE_DRAIN_STEPS && bKnown && nPending > 0; ++i)
    {
        usleep(CLOSE_DRAIN_STEP_US);
        bKnown = ioctl(fd, TIOCOUTQ, &nPending) == 0;
    }
    if (!bKnown || nPending > 0)
    {
        tcflush(fd, TCOFLUSH);
        // A CDC-ACM port keeps unsent output in USB transfers that the flush
        // does not reach, and its close waits for them up to the closing
        // wait.  Turning that off needs CAP_SYS_ADMIN; without it the close
        // is left to a thread of its own.
        serial_struct serial;
        if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && serial.closing_wait != ASYNC_CLOSING_WAIT_NONE)
        {
            serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
            if (ioctl(fd, TIOCSSERIAL, &serial) != 0 && CloseInBackground(fd))
            {
                return;
            }
        }
    }
    CloseUnlocked(fd);
}

NodeOutcome OutcomeOf(IdentityAnswer answer)
{
    switch (answer)
    {
    case IDENTITY_DEVICE:
        return NODE_DEVICE;
    case IDENTITY_WRONG:
        return NODE_WRONG_ANSWER;
    case IDENTITY_NONE:
        break;
    }
    return NODE_SILENT;
}

void TraceRejected(const char* szPath, const NodeReport& report)
{
    if (report.outcome == NODE_BUSY)
    {
        ZELP_TRACE("probe %s: busy, held through %s (pid %d, 0: unknown)", szPath,
                   HolderText(report.holder.nKind), report.holder.nPid);
    }
    else if (report.outcome != NODE_ABSENT)
    {
        ZELP_TRACE("probe %s: %s (%s)", szPath, OutcomeText(report.outcome),
                   strerrordesc_np(report.nError));
    }
}

// The filters one search pass applies, copied at its start.
struct SearchFilters
{
    CUsbFilter usb;
    CSerialFilter serial;
};

SearchFilters CurrentFilters()
{
    return SearchFilters{CurrentUsbFilter(), CurrentSerialFilter()};
}

// The probe of node nPort (szPath), open on fd with its line set up (saved:
// as it was found): the port stays open (state Open) only when the device
// answered, with the serial filter's serial number when one is set, and no
// other program's lock file names the node.  Every node that is not kept is
// closed as found.  Call with the API lock held; hCancel as for
// ExchangeIdentity.
void ProbeOpenNode(int nPort, int fd, const char* szPath, const SavedLine& saved,
                   const SearchFilters& filters, NodeReport* pReport, int hCancel)
{
    g_hDevice = fd;
    DeviceCancelIO();
    // The answer goes into a block of its own: only a node that is kept
    // makes it the connection's identity.  Whatever a rejected node sent (a
    // wrong answer, another device's identity) never shows in the identity
    // calls.
    unsigned char block[DEVICE_HWINFO_SIZE];
    pReport->outcome = OutcomeOf(ExchangeIdentity(fd, block, hCancel));
    if (pReport->outcome == NODE_DEVICE)
    {
        FormatBlockSerialNumber(block, pReport->szSerial);
        if (!filters.serial.Allows(pReport->szSerial))
        {
            // Another of our devices: not kept, so it gets nothing more.
            pReport->outcome = NODE_OTHER_SERIAL;
            ZELP_TRACE("probe %s: serial number %s, the filter's is %s", szPath, pReport->szSerial,
                       filters.serial.Text());
        }
    }
    if (pReport->outcome == NODE_DEVICE)
    {
        // One device at a time: a node kept for its carrier's return is let go
        // before the lock file becomes this node's.
        g_CarrierWatch.End("a device was accepted on another node");
        if (!TakeOwnLockFile(szPath, &pReport->holder.nPid))
        {
            // A program that announces its hold by lock file only took the
            // node during the probe.
            pReport->outcome = NODE_BUSY;
            pReport->holder.nKind = ZELP_HOLDER_LOCK_FILE;
        }
    }
    if (pReport->outcome == NODE_DEVICE)
    {
        int nLines = 0;
        g_bDeviceModemLines = ioctl(fd, TIOCMGET, &nLines) == 0;
        memcpy(g_DeviceHWInfo, block, sizeof(g_DeviceHWInfo));
        SetDevicePath(szPath, nPort);
        ZELP_TRACE("probe %s: kept, the device answered", szPath);
        return;
    }
    ZELP_TRACE("probe %s: rejected, %s", szPath, OutcomeText(pReport->outcome));
    g_hDevice = -1;
    CloseCandidate(fd, saved);
}

// One probe of node nPort (see ProbeOpenNode).  hCancel as for
// ExchangeIdentity.
void ProbeNode(int nPort, const SearchFilters& filters, NodeReport* pReport, int hCancel)
{
    *pReport = NodeReport{NODE_ABSENT, 0, NodeHolder{ZELP_HOLDER_NONE, 0}, NodeId{0, 0}, {}};
    char szPath[DEVICE_PATH_SIZE];
    FormatNodePath(nPort, szPath, sizeof(szPath));

    // A node whose earlier close is still under way is passed over: its open
    // would wait for that close.
    if (IsClosingInBackground(szPath))
    {
        ZELP_TRACE("probe %s: passed over, its earlier close is still under way", szPath);
        pReport->outcome = NODE_CLOSING;
        return;
    }
    if (!filters.usb.AllowsNode(nPort))
    {
        if (access(szPath, F_OK) == 0)
        {
            ZELP_TRACE("probe %s: %s", szPath, OutcomeText(NODE_FILTERED));
            pReport->outcome = NODE_FILTERED;
        }
        return;
    }

    // The whole probe runs under the API lock, so a device call made during a
    // scan waits instead of interleaving with the identity exchange, and no
    // query reads an identity block that is being filled.
    CAutoAPILock lock;
    const int fd = OpenCandidate(szPath, pReport);
    if (fd == -1)
    {
        TraceRejected(szPath, *pReport);
        return;
    }
    SavedLine saved;
    ConfigureLine(fd, &saved);
    ProbeOpenNode(nPort, fd, szPath, saved, filters, pReport, hCancel);
}

// The node the carrier watch keeps (nPort), looked at first in every pass:
// while its carrier is down it is not probed (a request would be lost, and
// the read's time-out would blind the watch); once it is back the device is
// probed on the kept descriptor, as any node is.  The USB filter applies to
// it as to a node about to be opened.  False when the watch has ended
// meanwhile: the node is then probed in its turn as any other.
bool ProbeKeptNode(int nPort, const SearchFilters& filters, NodeReport* pReport, int hCancel)
{
    *pReport = NodeReport{NODE_NO_CARRIER, 0, NodeHolder{ZELP_HOLDER_NONE, 0}, NodeId{0, 0}, {}};
    CAutoAPILock lock;
    if (!filters.usb.AllowsNode(nPort))
    {
        g_CarrierWatch.End(OutcomeText(NODE_FILTERED));
        return false;
    }
    switch (g_CarrierWatch.Look())
    {
    case CARRIER_NOT_KEPT:
        return false;
    case CARRIER_DOWN:
        return true;
    case CARRIER_BACK:
        break;
    }
    char szPath[DEVICE_PATH_SIZE];
    SavedLine saved;
    const int fd = g_CarrierWatch.Release(szPath, sizeof(szPath), &saved);
    if (fd == -1)
    {
        return false;
    }
    ZELP_TRACE("probe %s: its carrier is back", szPath);
    pReport->node = NodeIdOf(fd);
    ProbeOpenNode(nPort, fd, szPath, saved, filters, pReport, hCancel);
    if (pReport->outcome != NODE_DEVICE)
    {
        // Closed as found: the node is not ours any more.
        ReleaseOwnLockFile();
    }
    return true;
}

// Converts a millisecond time-out of the readiness setters; 0xFFFFFFFF keeps
// the stored value.
void StoreTimeout(std::atomic<uint64_t>& nStored, unsigned int nTimeout)
{
    if (nTimeout != 0xFFFFFFFFu)
    {
        nStored = static_cast<uint64_t>(nTimeout) * 1000u;
    }
}

// How a search pass ended.
enum PassResult
{
    PASS_NOT_FOUND,
    PASS_FOUND,
    PASS_CARRIER_BACK // the kept node's carrier came back during the pass
};

// The node kept for its carrier that a pass over [nFirst, nLast] looks at
// first, -1 when none.  A kept node the pass does not cover is let go: the
// search now looks for another port.
int KeptNodeOfPass(int nFirst, int nLast)
{
    const int nKept = g_CarrierWatch.Port();
    if (nKept != -1 && (nKept < nFirst || nKept > nLast))
    {
        g_CarrierWatch.End("the search looks at other nodes now");
        return -1;
    }
    return nKept;
}

// One search pass over node nPort (every node for -1).  A pass that pCut
// (when given) cut short, the probe under way included, is not a finished
// pass: it is not published.  Nor is one that the carrier's return on the
// kept node cut short: the next pass, which starts with that node, is made
// at once.
PassResult SearchPass(int nPort, const CSearchCut* pCut)
{
    const int hCancel = pCut != nullptr ? pCut->fd() : -1;
    CSearchPass pass;
    const SearchFilters filters = CurrentFilters();
    g_NodeWatch.ForgetRetries();
    const int nFirst = nPort == -1 ? 0 : nPort;
    const int nLast = nPort == -1 ? DEVICE_SCAN_LAST_PORT : nPort;
    // The kept node first: its device is the one the search looks for.
    int nKept = KeptNodeOfPass(nFirst, nLast);
    if (nKept != -1)
    {
        NodeReport report;
        if (!ProbeKeptNode(nKept, filters, &report, hCancel))
        {
            nKept = -1;
        }
        else if (report.outcome != NODE_DEVICE && pCut != nullptr && pCut->IsRaised())
        {
            ZELP_TRACE("search: the pass was cut short by a stop");
            return PASS_NOT_FOUND;
        }
        else
        {
            pass.Add(nKept, report);
            if (report.outcome == NODE_DEVICE)
            {
                pass.Publish();
                return PASS_FOUND;
            }
        }
    }
    const bool bWatching = nKept != -1 && g_CarrierWatch.Port() == nKept;
    // The loop ends at nLast without stepping past it: a port number is used
    // as given, INT_MAX included.
    for (int n = nFirst;; ++n)
    {
        if (n != nKept)
        {
            NodeReport report;
            ProbeNode(n, filters, &report, hCancel);
            if (report.outcome != NODE_DEVICE && pCut != nullptr && pCut->IsRaised())
            {
                ZELP_TRACE("search: the pass was cut short by a stop");
                return PASS_NOT_FOUND;
            }
            pass.Add(n, report);
            if (report.outcome == NODE_NO_ACCESS &&
                (report.nError == EACCES || report.nError == EPERM))
            {
                g_NodeWatch.RetryOnAttributeChange(n);
            }
            if (report.outcome == NODE_DEVICE)
            {
                pass.Publish();
                return PASS_FOUND;
            }
        }
        if (n == nLast)
        {
            pass.Publish();
            return PASS_NOT_FOUND;
        }
        // Between two probes: one look (a system call) at the kept node, so
        // that neither its carrier's return nor an unplug waits for the rest
        // of the pass.
        if (bWatching && g_CarrierWatch.Look() == CARRIER_BACK)
        {
            ZELP_TRACE("search: the kept node's carrier came back during the pass");
            return PASS_CARRIER_BACK;
        }
    }
}

// Search passes until one is finished or finds the device: one that the
// carrier's return cut short is followed by the next at once.  1 when the
// device was found.
int SearchPasses(int nPort, const CSearchCut* pCut)
{
    PassResult result;
    while ((result = SearchPass(nPort, pCut)) == PASS_CARRIER_BACK)
    {
    }
    return result == PASS_FOUND ? 1 : 0;
}

// The pause after a failed pass of the connection thread: ends at once when
// a node it looks for appears, when the kept node's carrier is back, or when
// a stop comes.  While a node is kept its lines are read every
// CARRIER_LOOK_MS.  True when the carrier is back.
bool PauseAfterPass(unsigned int nTimeout, int nPort)
{
    const uint64_t nDeadlineUs = GetMonotonicMicroseconds() + uint64_t{nTimeout} * 1000u;
    for (;;)
    {
        const uint64_t nNowUs = GetMonotonicMicroseconds();
        if (g_bStopConnectDeviceThread != 0 || nNowUs >= nDeadlineUs)
        {
            return false;
        }
        const bool bWatching = g_CarrierWatch.Port() != -1;
        uint64_t nLeftMs = (nDeadlineUs - nNowUs + 999u) / 1000u;
        if (bWatching && nLeftMs > CARRIER_LOOK_MS)
        {
            nLeftMs = CARRIER_LOOK_MS;
        }
        if (g_NodeWatch.Pause(static_cast<unsigned int>(nLeftMs), nPort, g_WakeSignal.fd()))
        {
            return false;
        }
        if (bWatching && g_CarrierWatch.Look() == CARRIER_BACK)
        {
            ZELP_TRACE("search: the kept node's carrier is back: a pass now");
            return true;
        }
        // Woken (a stop, or a request for a connection that has ended), or a
        // look's slice ran out.
        g_WakeSignal.Drain();
    }
}
} // namespace

int DoFindDevice(int nPort)
{
    NodeReport report;
    ProbeNode(nPort, CurrentFilters(), &report, -1);
    return report.outcome == NODE_DEVICE ? 1 : 0;
}

int FindDevice(int nPort)
{
    return SearchPasses(nPort, nullptr);
}

int DeviceConnect(int nPort, int nTries)
{
    if (nTries <= 0)
    {
        return 0;
    }
    g_NodeWatch.Begin();
    for (int i = 0; i < nTries; ++i)
    {
        if (FindDevice(nPort) != 0)
        {
            return 1;
        }
        g_NodeWatch.Pause(1000, nPort, -1);
    }
    return 0;
}

int SearchForDevice(int nPort)
{
    g_NodeWatch.Begin();
    for (;;)
    {
        switch (SearchPass(nPort, &g_SearchCut))
        {
        case PASS_FOUND:
            return 1;
        case PASS_NOT_FOUND:
            if (!PauseAfterPass(1000, nPort))
            {
                return 0;
            }
            break;
        case PASS_CARRIER_BACK:
            break;
        }
        // The kept node's carrier is back: the next pass at once.
        if (g_bStopConnectDeviceThread != 0)
        {
            return 0;
        }
    }
}

void DeviceClose()
{
    SetDevicePath(nullptr);
    const int fd = g_hDevice.exchange(-1);
    if (fd != -1)
    {
        ClosePort(fd);
    }
    // After the close: a program that finds no lock file finds the port free.
    ReleaseOwnLockFile();
}

void DeviceHungUpLocked()
{
    const int fd = g_hDevice;
    if (fd == -1 || g_nConnection == 0)
    {
        return;
    }
    // Kept only for the connection thread, which ends the watch when it ends.
    if (g_hConnectDeviceThread.load() == 0 || g_bStopConnectDeviceThread != 0)
    {
        DeviceClose();
        return;
    }
    char szPath[DEVICE_PATH_SIZE];
    char szSerial[SERIAL_NUMBER_SIZE];
    const int nPort = g_nDevicePort;
    {
        CAutoCriticalSection lock(g_DevicePathCriticalSection);
        snprintf(szPath, sizeof(szPath), "%s", g_szDevicePath);
    }
    FormatBlockSerialNumber(g_DeviceHWInfo, szSerial);
    SetDevicePath(nullptr);
    g_hDevice = -1;
    if (!g_CarrierWatch.TakeOver(fd, g_bDeviceModemLines, nPort, szPath, szSerial))
    {
        ClosePort(fd);
        ReleaseOwnLockFile();
    }
}

void DeviceEndCarrierWatch()
{
    g_CarrierWatch.End("the search has ended");
}

bool DeviceIsConnected()
{
    return g_hDevice != -1;
}

void DeviceCancelIO()
{
    const int fd = g_hDevice;
    if (fd != -1)
    {
        aio_cancel(fd, nullptr);
    }
}

bool DeviceCheckPath(char* szPath)
{
    CAutoCriticalSection lock(g_DevicePathCriticalSection);
    if (g_szDevicePath[0] == '\0' || szPath == nullptr)
    {
        return false;
    }
    return strcmp(szPath, g_szDevicePath) == 0;
}

void SetDeviceReadTimeout(unsigned int nTimeout)
{
    StoreTimeout(g_nReadTimeout, nTimeout);
    WaitDeviceReady(g_hDevice, POLLIN, g_nReadTimeout, nullptr);
}

void SetDeviceWriteTimeout(unsigned int nTimeout)
{
    StoreTimeout(g_nWriteTimeout, nTimeout);
    WaitDeviceReady(g_hDevice, POLLOUT, g_nWriteTimeout, nullptr);
}

void SetDeviceWriteSync()
{
    const int fd = g_hDevice;
    // With no open port there is nothing to wait for.
    if (fd != -1)
    {
        WaitDeviceReady(fd, POLLOUT, UINT64_MAX, nullptr);
    }
}

void SetDeviceTimeoutSetting(unsigned int nReadTimeout, unsigned int nWriteTimeout)
{
    SetDeviceReadTimeout(nReadTimeout);
    SetDeviceWriteTimeout(nWriteTimeout);
}

unsigned CurrentConnection()
{
    return g_nConnection;
}

bool DeviceCloseConnectionLocked(unsigned nConnection)
{
    if (nConnection == 0 || g_nConnection != nConnection)
    {
        return false;
    }
    DeviceClose();
    return true;
}

void DevicePortFailedLocked(int fd)
{
    const unsigned nConnection = g_nConnection;
    if (fd != g_hDevice || nConnection == 0)
    {
        return;
    }
    ZELP_TRACE("the port hung up or failed during a transfer: the connection ends");
    DeviceHungUpLocked();
    ReconnectDevice();
}

void DeviceAfterForkInChild()
{
    // The parent's descriptor is closed in the child only: its lock belongs to
    // the parent's open file and stays with the parent.
    const int fd = g_hDevice.exchange(-1);
    if (fd != -1)
    {
        close(fd);
    }
    new (&g_DevicePathCriticalSection) CSimpleCriticalSection();
    memset(g_szDevicePath, 0, sizeof(g_szDevicePath));
    g_nConnection = 0;
    g_nDevicePort = -1;
    memset(g_DeviceHWInfo, 0, sizeof(g_DeviceHWInfo));
    BackgroundCloseAfterForkInChild();
    SearchStatusAfterForkInChild();
    OwnLockFileAfterForkInChild();
    UsbFilterAfterForkInChild();
    SerialFilterAfterForkInChild();
    g_NodeWatch.AfterForkInChild();
    g_CarrierWatch.AfterForkInChild();
}
