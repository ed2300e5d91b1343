#include "Device.h"
#include "Protocol.h"
#include "SimpleCriticalSection.h"
#include "Utils.h"
#include "main.h"

#include <dlfcn.h>
#include <linux/serial.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <iterator>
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
const char* const DEVICE_DIR = "/dev";
const char* const NODE_PREFIX = "ttyACM";

// The current connection's number (0: none), and the last one handed out.
std::atomic<unsigned> g_nConnection{0};
unsigned g_nLastConnection = 0;

void FormatNodePath(int nPort, char* szPath, size_t nSize)
{
    snprintf(szPath, nSize, "%s/%s%d", DEVICE_DIR, NODE_PREFIX, nPort);
}

// A path makes a new connection; nullptr ends it.
void SetDevicePath(const char* szPath)
{
    CAutoCriticalSection lock(g_DevicePathCriticalSection);
    memset(g_szDevicePath, 0, sizeof(g_szDevicePath));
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

// ---------------------------------------------------------------------------
// Closes that may wait.  Closing a CDC-ACM port whose device stopped reading
// waits for the driver's closing wait (30 s) unless that is turned off, which
// needs CAP_SYS_ADMIN.  Such a close runs on a detached thread of its own.
// While it runs, its node's device number is listed and scans pass over the
// node (opening it would wait for the close).  The library keeps itself
// loaded from the first such close on, so the thread's code stays mapped
// after the last dlclose; at exit the kernel cuts the wait short.

struct BackgroundClose
{
    bool bUsed;
    int fd;
    dev_t nDevice;
};
const int MAX_BACKGROUND_CLOSES = 16;
pthread_mutex_t g_BackgroundCloseMutex = PTHREAD_MUTEX_INITIALIZER;
BackgroundClose g_BackgroundCloses[MAX_BACKGROUND_CLOSES];
// How many are under way, so a scan with none costs no look-up.
std::atomic<int> g_nBackgroundCloses{0};
pthread_once_t g_KeepLoadedOnce = PTHREAD_ONCE_INIT;

void KeepLibraryLoaded()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&KeepLibraryLoaded), &info) != 0 && info.dli_fname != nullptr)
    {
        // Never closed: the reference keeps the library mapped.
        dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    }
}

void* BackgroundCloseThread(void* pArg)
{
    BackgroundClose* pClose = static_cast<BackgroundClose*>(pArg);
    close(pClose->fd);
    pthread_mutex_lock(&g_BackgroundCloseMutex);
    pClose->bUsed = false;
    --g_nBackgroundCloses;
    pthread_mutex_unlock(&g_BackgroundCloseMutex);
    return nullptr;
}

// False when no thread could take the close: the caller closes itself.
bool CloseInBackground(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
    {
        return false;
    }
    pthread_once(&g_KeepLoadedOnce, KeepLibraryLoaded);
    flock(fd, LOCK_UN);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    bool bStarted = false;
    pthread_mutex_lock(&g_BackgroundCloseMutex);
    BackgroundClose* pSlot =
        std::find_if(std::begin(g_BackgroundCloses), std::end(g_BackgroundCloses),
                     [](const BackgroundClose& slot) { return !slot.bUsed; });
    if (pSlot != std::end(g_BackgroundCloses))
    {
        *pSlot = BackgroundClose{true, fd, info.st_rdev};
        pthread_t hThread;
        bStarted = pthread_create(&hThread, &attr, BackgroundCloseThread, pSlot) == 0;
        pSlot->bUsed = bStarted;
        g_nBackgroundCloses += bStarted ? 1 : 0;
    }
    pthread_mutex_unlock(&g_BackgroundCloseMutex);
    pthread_attr_destroy(&attr);
    if (bStarted)
    {
        ZELP_TRACE("close of a port with output still queued left to a thread of its own");
    }
    return bStarted;
}

bool IsClosingInBackground(const char* szPath)
{
    if (g_nBackgroundCloses == 0)
    {
        return false;
    }
    struct stat info;
    if (stat(szPath, &info) != 0)
    {
        return false;
    }
    pthread_mutex_lock(&g_BackgroundCloseMutex);
    const bool bClosing =
        std::any_of(std::begin(g_BackgroundCloses), std::end(g_BackgroundCloses),
                    [&info](const BackgroundClose& slot)
                    { return slot.bUsed && slot.nDevice == info.st_rdev; });
    pthread_mutex_unlock(&g_BackgroundCloseMutex);
    return bClosing;
}

bool HasOutputQueued(int fd)
{
    int nPending = 0;
    return ioctl(fd, TIOCOUTQ, &nPending) == 0 && nPending > 0;
}

// Output the device has not taken yet gets a short time to leave; what is
// still queued after that is discarded before the close.  The port is going
// away, and a device that stopped reading would otherwise hold the close for
// the driver's closing wait.  Only for the port the library kept.
const unsigned int CLOSE_DRAIN_STEP_US = 5000;
const int CLOSE_DRAIN_STEPS = 40;

// The lock goes with the library's own use of the port, and goes first: a
// copy of the descriptor that a child process still holds (between its fork
// and its exec) then keeps nothing locked, and the node is free again at once.
void CloseUnlocked(int fd)
{
    flock(fd, LOCK_UN);
    close(fd);
}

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

// A node the library opened and does not keep: nothing of it is changed on
// the way out.  Only a close that would wait for output still queued (a
// device that does not read) goes to a thread of its own.
void CloseCandidate(int fd)
{
    if (HasOutputQueued(fd) && CloseInBackground(fd))
    {
        return;
    }
    CloseUnlocked(fd);
}

// ---------------------------------------------------------------------------
// Candidates

enum NodeOutcome
{
    NODE_ABSENT,
    NODE_NO_ACCESS,
    NODE_BUSY,
    NODE_SILENT,
    NODE_WRONG_ANSWER,
    NODE_DEVICE
};

const char* OutcomeText(NodeOutcome outcome)
{
    switch (outcome)
    {
    case NODE_ABSENT:
        return "absent";
    case NODE_NO_ACCESS:
        return "cannot be opened";
    case NODE_BUSY:
        return "busy (locked by another open)";
    case NODE_SILENT:
        return "no answer";
    case NODE_WRONG_ANSWER:
        return "wrong answer";
    case NODE_DEVICE:
        return "the device";
    }
    return "?";
}

// Opens a node for a probe: non-blocking, never the controlling terminal,
// close-on-exec (no child process inherits it), and locked exclusively
// before a byte is written or a setting changed, so a node that another
// program holds is left exactly as it is.  Returns -1 with the outcome and
// errno when the node is not to be used.
int OpenCandidate(const char* szPath, NodeOutcome* pOutcome, int* pnError)
{
    *pnError = 0;
    const int fd = open(szPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
    {
        *pnError = errno;
        *pOutcome = errno == ENOENT ? NODE_ABSENT : NODE_NO_ACCESS;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    {
        *pnError = errno;
        *pOutcome = NODE_BUSY;
        close(fd);
        return -1;
    }
    return fd;
}

void ConfigureLine(int fd)
{
    termios settings;
    if (tcgetattr(fd, &settings) != 0)
    {
        // Nothing to modify; the identity exchange decides.
        return;
    }
    settings.c_iflag |= IGNPAR;
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    settings.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    settings.c_lflag = 0;
    cfsetospeed(&settings, B115200);
    tcsetattr(fd, TCSANOW, &settings);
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

// One probe of node nPort: the port stays open (state Open) only when the
// device answered.
NodeOutcome ProbeNode(int nPort, int* pnError)
{
    *pnError = 0;
    char szPath[DEVICE_PATH_SIZE];
    FormatNodePath(nPort, szPath, sizeof(szPath));

    // A node whose earlier close is still under way is passed over: its open
    // would wait for that close.
    if (IsClosingInBackground(szPath))
    {
        ZELP_TRACE("probe %s: passed over, its earlier close is still under way", szPath);
        return NODE_BUSY;
    }

    // The whole probe runs under the API lock, so a device call made during a
    // scan waits instead of interleaving with the identity exchange, and no
    // query reads an identity block that is being filled.
    CAutoProbeLock lock;
    NodeOutcome outcome = NODE_ABSENT;
    const int fd = OpenCandidate(szPath, &outcome, pnError);
    if (fd == -1)
    {
        if (outcome != NODE_ABSENT)
        {
            ZELP_TRACE("probe %s: %s (%s)", szPath, OutcomeText(outcome), strerrordesc_np(*pnError));
        }
        return outcome;
    }
    g_hDevice = fd;
    DeviceCancelIO();
    ConfigureLine(fd);
    outcome = OutcomeOf(ExchangeIdentity(fd, g_DeviceHWInfo));
    if (outcome == NODE_DEVICE)
    {
        SetDevicePath(szPath);
        ZELP_TRACE("probe %s: kept, the device answered", szPath);
        return outcome;
    }
    ZELP_TRACE("probe %s: rejected, %s", szPath, OutcomeText(outcome));
    g_hDevice = -1;
    CloseCandidate(fd);
    return outcome;
}

// ---------------------------------------------------------------------------
// What a search pass saw

pthread_mutex_t g_SearchStatusMutex = PTHREAD_MUTEX_INITIALIZER;
ZELP_SEARCH_STATUS g_SearchStatus = {ZELP_SEARCH_NONE, -1, 0, 0, 0, 0, 0, 0, 0};

class CSearchPass
{
  public:
    void Add(int nPort, NodeOutcome outcome, int nError)
    {
        switch (outcome)
        {
        case NODE_ABSENT:
            return;
        case NODE_DEVICE:
            m_nDevice = nPort;
            break;
        case NODE_NO_ACCESS:
            ++m_Status.nNoAccess;
            // A node the user may not open says most about a missing device.
            if (m_nNoAccess == -1 || (!IsPermission(m_nNoAccessError) && IsPermission(nError)))
            {
                m_nNoAccess = nPort;
                m_nNoAccessError = nError;
            }
            break;
        case NODE_BUSY:
            ++m_Status.nBusy;
            m_nBusy = m_nBusy == -1 ? nPort : m_nBusy;
            break;
        case NODE_SILENT:
            ++m_Status.nSilent;
            m_nNoAnswer = m_nNoAnswer == -1 ? nPort : m_nNoAnswer;
            break;
        case NODE_WRONG_ANSWER:
            ++m_Status.nWrongAnswer;
            m_nNoAnswer = m_nNoAnswer == -1 ? nPort : m_nNoAnswer;
            break;
        }
        ++m_Status.nNodes;
    }

    // The likeliest reason first: a node that could not be opened, a busy
    // node, nodes that gave no or a wrong answer, no node at all.
    void Publish()
    {
        if (m_nDevice != -1)
        {
            Result(ZELP_SEARCH_FOUND, m_nDevice);
        }
        else if (m_nNoAccess != -1)
        {
            Result(ZELP_SEARCH_NO_ACCESS, m_nNoAccess);
            m_Status.nError = m_nNoAccessError;
        }
        else if (m_nBusy != -1)
        {
            Result(ZELP_SEARCH_BUSY, m_nBusy);
        }
        else if (m_nNoAnswer != -1)
        {
            Result(ZELP_SEARCH_NO_ANSWER, m_nNoAnswer);
        }
        else
        {
            Result(ZELP_SEARCH_NO_NODE, -1);
        }
        pthread_mutex_lock(&g_SearchStatusMutex);
        m_Status.nPasses = g_SearchStatus.nPasses == INT_MAX ? 1 : g_SearchStatus.nPasses + 1;
        g_SearchStatus = m_Status;
        pthread_mutex_unlock(&g_SearchStatusMutex);
        if (m_nDevice == -1)
        {
            ZELP_TRACE("search: no device (%d nodes: %d cannot be opened, %d busy, %d silent, "
                       "%d wrong answers)",
                       m_Status.nNodes, m_Status.nNoAccess, m_Status.nBusy, m_Status.nSilent,
                       m_Status.nWrongAnswer);
        }
    }

  private:
    static bool IsPermission(int nError) { return nError == EACCES || nError == EPERM; }
    void Result(int nResult, int nPort)
    {
        m_Status.nResult = nResult;
        m_Status.nPort = nPort;
    }

    ZELP_SEARCH_STATUS m_Status = {ZELP_SEARCH_NONE, -1, 0, 0, 0, 0, 0, 0, 0};
    int m_nDevice = -1;
    int m_nNoAccess = -1;
    int m_nNoAccessError = 0;
    int m_nBusy = -1;
    int m_nNoAnswer = -1;
};

// ---------------------------------------------------------------------------
// The pause between search passes

bool IsWatchedNodeName(const char* szName, int nPort)
{
    const size_t nPrefix = strlen(NODE_PREFIX);
    if (strncmp(szName, NODE_PREFIX, nPrefix) != 0)
    {
        return false;
    }
    const char* szNumber = szName + nPrefix;
    if (nPort != -1)
    {
        char szWanted[16];
        snprintf(szWanted, sizeof(szWanted), "%d", nPort);
        return strcmp(szNumber, szWanted) == 0;
    }
    return szNumber[0] >= '0' && szNumber[0] <= '9';
}

// Ends the pause after a failed search pass early when a node the search
// looks for appears in /dev.  One inotify watch on /dev, made at load, serves
// every search and stays for the library's life: closing a watch waits for
// the kernel's grace period (milliseconds), which must not delay a
// connection.  Events
// from before a search are dropped when it starts; those that come during a
// pass are kept, so a node made during the pass ends the pause at once.
// Without inotify the pause runs its full length.
class CNodeWatch
{
  public:
    CNodeWatch() { Open(); }
    ~CNodeWatch() { Close(); }
    CNodeWatch(const CNodeWatch&) = delete;
    CNodeWatch& operator=(const CNodeWatch&) = delete;

    // Before a search: nothing seen before counts.
    void Begin()
    {
        if (m_hInotify != -1)
        {
            NewNodeAppeared(DROP_EVENTS);
        }
    }

    void Pause(unsigned int nTimeout, int nPort)
    {
        if (m_hInotify == -1)
        {
            SleepEx(nTimeout);
            return;
        }
        const uint64_t nDeadlineUs = GetMonotonicMicroseconds() + uint64_t{nTimeout} * 1000u;
        for (;;)
        {
            const uint64_t nNowUs = GetMonotonicMicroseconds();
            if (nNowUs >= nDeadlineUs)
            {
                return;
            }
            const int nReady = WaitDeviceReady(m_hInotify, POLLIN, nDeadlineUs - nNowUs, nullptr);
            if (nReady > 0 && NewNodeAppeared(nPort))
            {
                return;
            }
            if (nReady < 0 && errno != EINTR)
            {
                SleepEx(static_cast<unsigned int>((nDeadlineUs - nNowUs) / 1000u));
                return;
            }
        }
    }

    // In a child of fork(): the parent's watch is shared with the parent.
    void AfterForkInChild()
    {
        Close();
        Open();
    }

  private:
    // For NewNodeAppeared: no node is watched, the events are only dropped.
    static const int DROP_EVENTS = -2;

    void Open()
    {
        m_hInotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_hInotify != -1 &&
            inotify_add_watch(m_hInotify, DEVICE_DIR, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) == -1)
        {
            Close();
        }
    }
    void Close()
    {
        if (m_hInotify != -1)
        {
            close(m_hInotify);
            m_hInotify = -1;
        }
    }

    // Reads every pending event; true when one names a watched node.
    bool NewNodeAppeared(int nPort)
    {
        alignas(inotify_event) char buffer[4096];
        bool bAppeared = false;
        ssize_t nRead;
        while ((nRead = read(m_hInotify, buffer, sizeof(buffer))) > 0)
        {
            for (ssize_t nOffset = 0; nOffset < nRead;)
            {
                const inotify_event* pEvent = reinterpret_cast<const inotify_event*>(buffer + nOffset);
                if (nPort != DROP_EVENTS && pEvent->len > 0 &&
                    IsWatchedNodeName(pEvent->name, nPort))
                {
                    ZELP_TRACE("search: %s/%s appeared", DEVICE_DIR, pEvent->name);
                    bAppeared = true;
                }
                nOffset += static_cast<ssize_t>(sizeof(inotify_event) + pEvent->len);
            }
        }
        return bAppeared;
    }

    int m_hInotify = -1;
};

// Destroyed after the connection thread has been stopped at unload.
CNodeWatch g_NodeWatch __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));

// Converts a millisecond time-out of the readiness setters; 0xFFFFFFFF keeps
// the stored value.
void StoreTimeout(std::atomic<uint64_t>& nStored, unsigned int nTimeout)
{
    if (nTimeout != 0xFFFFFFFFu)
    {
        nStored = static_cast<uint64_t>(nTimeout) * 1000u;
    }
}

// ---------------------------------------------------------------------------
// The node listing

// Reads the first line of a sysfs attribute; false when there is none.
bool ReadAttribute(const char* szDir, const char* szName, char* szValue, size_t nSize)
{
    char szPath[PATH_MAX];
    snprintf(szPath, sizeof(szPath), "%s/%s", szDir, szName);
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd == -1)
    {
        return false;
    }
    const ssize_t nRead = read(fd, szValue, nSize - 1);
    close(fd);
    if (nRead <= 0)
    {
        return false;
    }
    szValue[nRead] = '\0';
    szValue[strcspn(szValue, "\n")] = '\0';
    return true;
}

// What sysfs tells of the USB device behind node nPort: the node's device is
// the USB interface, its parent the USB device with ids and strings.
void DescribeUsbDevice(int nPort, ZELP_PORT_INFO* pInfo)
{
    char szLink[PATH_MAX];
    snprintf(szLink, sizeof(szLink), "/sys/class/tty/%s%d/device/..", NODE_PREFIX, nPort);
    char szDir[PATH_MAX];
    if (realpath(szLink, szDir) == nullptr)
    {
        return;
    }
    char szValue[64];
    if (ReadAttribute(szDir, "idVendor", szValue, sizeof(szValue)))
    {
        pInfo->nVendorId = static_cast<int>(strtol(szValue, nullptr, 16));
    }
    if (ReadAttribute(szDir, "idProduct", szValue, sizeof(szValue)))
    {
        pInfo->nProductId = static_cast<int>(strtol(szValue, nullptr, 16));
    }
    ReadAttribute(szDir, "manufacturer", pInfo->szManufacturer, sizeof(pInfo->szManufacturer));
    ReadAttribute(szDir, "product", pInfo->szProduct, sizeof(pInfo->szProduct));
    ReadAttribute(szDir, "serial", pInfo->szUsbSerial, sizeof(pInfo->szUsbSerial));
}

// The process that holds an flock on the node, from /proc/locks; 0 unknown.
int FindLockHolder(const char* szPath)
{
    struct stat info;
    FILE* pLocks = stat(szPath, &info) == 0 ? fopen("/proc/locks", "re") : nullptr;
    if (pLocks == nullptr)
    {
        return 0;
    }
    int nHolder = 0;
    char szLine[256];
    while (nHolder == 0 && fgets(szLine, sizeof(szLine), pLocks) != nullptr)
    {
        int nPid = 0;
        unsigned int nMajor = 0;
        unsigned int nMinor = 0;
        unsigned long long nInode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5 0 EOF"; waiters ("->") are not holders.
        if (sscanf(szLine, "%*d: FLOCK %*s %*s %d %x:%x:%llu", &nPid, &nMajor, &nMinor, &nInode) ==
                4 &&
            nMajor == major(info.st_dev) && nMinor == minor(info.st_dev) && nInode == info.st_ino)
        {
            nHolder = nPid;
        }
    }
    fclose(pLocks);
    // The lock names the process that took it, which may have gone while a
    // child still holds the descriptor: a holder that no longer exists is
    // not named.
    if (nHolder > 0 && kill(nHolder, 0) != 0 && errno == ESRCH)
    {
        nHolder = 0;
    }
    return nHolder;
}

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

int WaitDeviceReady(int fd, short events, uint64_t nTimeoutUs, uint64_t* pnStartUs)
{
    pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
    // With no open port there is nothing to watch: the time-out just passes.
    const nfds_t nCount = fd >= 0 ? 1 : 0;
    if (nTimeoutUs == UINT64_MAX)
    {
        return ppoll(&pfd, nCount, nullptr, nullptr);
    }
    if (pnStartUs != nullptr)
    {
        *pnStartUs = GetMonotonicMicroseconds();
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(nTimeoutUs / 1000000u);
    ts.tv_nsec = static_cast<long>(nTimeoutUs % 1000000u) * 1000L;
    return ppoll(&pfd, nCount, &ts, nullptr);
}

int DoFindDevice(int nPort)
{
    int nError = 0;
    return ProbeNode(nPort, &nError) == NODE_DEVICE ? 1 : 0;
}

int FindDevice(int nPort)
{
    CSearchPass pass;
    const int nFirst = nPort == -1 ? 0 : nPort;
    const int nLast = nPort == -1 ? DEVICE_SCAN_LAST_PORT : nPort;
    bool bFound = false;
    for (int n = nFirst; n <= nLast && !bFound; ++n)
    {
        int nError = 0;
        const NodeOutcome outcome = ProbeNode(n, &nError);
        pass.Add(n, outcome, nError);
        bFound = outcome == NODE_DEVICE;
    }
    pass.Publish();
    return bFound ? 1 : 0;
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
        g_NodeWatch.Pause(1000, nPort);
    }
    return 0;
}

void DeviceClose()
{
    SetDevicePath(nullptr);
    const int fd = g_hDevice.exchange(-1);
    if (fd != -1)
    {
        ClosePort(fd);
    }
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
    DeviceCloseConnectionLocked(nConnection);
    ReconnectDevice();
}

void GetSearchStatus(ZELP_SEARCH_STATUS* pStatus)
{
    pthread_mutex_lock(&g_SearchStatusMutex);
    *pStatus = g_SearchStatus;
    pthread_mutex_unlock(&g_SearchStatusMutex);
}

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
    memset(g_DeviceHWInfo, 0, sizeof(g_DeviceHWInfo));
    // The parent's background closes run in the parent.
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_BackgroundCloseMutex = unlocked;
    memset(g_BackgroundCloses, 0, sizeof(g_BackgroundCloses));
    g_nBackgroundCloses = 0;
    g_SearchStatusMutex = unlocked;
    g_NodeWatch.AfterForkInChild();
}
