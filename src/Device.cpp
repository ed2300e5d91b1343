#include "Device.h"
#include "Protocol.h"
#include "SimpleCriticalSection.h"
#include "Utils.h"
#include "main.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

std::atomic<int> g_hDevice{-1};
char g_szDevicePath[DEVICE_PATH_SIZE] = {};
std::atomic<uint64_t> g_nReadTimeout{100};
std::atomic<uint64_t> g_nWriteTimeout{200};

// Guards g_szDevicePath: the monitor compares it while the connection thread
// may be writing it.  A leaf lock: nothing else is taken while it is held.
CSimpleCriticalSection g_DevicePathCriticalSection
    __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));

namespace
{
void SetDevicePath(const char* szPath)
{
    CAutoCriticalSection lock(g_DevicePathCriticalSection);
    memset(g_szDevicePath, 0, sizeof(g_szDevicePath));
    if (szPath != nullptr)
    {
        snprintf(g_szDevicePath, sizeof(g_szDevicePath), "%s", szPath);
    }
}

// Closes that would wait for a driver's closing wait run on threads of their
// own, so no caller (ZELPFree, the monitor, a scan) waits for them.  The
// descriptor leaves the table at once; the node stays busy until the close
// has ended, so a scan passes over it meanwhile.  The threads are joined when
// the library is unloaded, which then waits for the closing wait.
const int MAX_BACKGROUND_CLOSES = 8;
pthread_mutex_t g_BackgroundCloseMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t g_hBackgroundCloses[MAX_BACKGROUND_CLOSES];
bool g_bBackgroundCloseUsed[MAX_BACKGROUND_CLOSES];
dev_t g_nBackgroundCloseDevice[MAX_BACKGROUND_CLOSES];
// Each thread closes the descriptor of its own slot; a slot is reused only
// after its thread has been joined.
int g_hBackgroundCloseFd[MAX_BACKGROUND_CLOSES];
// How many slots are in use, so a scan with none pending costs no look-up.
std::atomic<int> g_nBackgroundCloses{0};

// Joins the background closes that have ended; called with the mutex held.
void ReapBackgroundCloses()
{
    for (int i = 0; i < MAX_BACKGROUND_CLOSES; ++i)
    {
        if (g_bBackgroundCloseUsed[i] && pthread_tryjoin_np(g_hBackgroundCloses[i], nullptr) == 0)
        {
            g_bBackgroundCloseUsed[i] = false;
            --g_nBackgroundCloses;
        }
    }
}

// True while a background close of the node at szPath is under way: opening
// it would wait until that close has ended.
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
    ReapBackgroundCloses();
    bool bClosing = false;
    for (int i = 0; i < MAX_BACKGROUND_CLOSES; ++i)
    {
        if (g_bBackgroundCloseUsed[i] && g_nBackgroundCloseDevice[i] == info.st_rdev)
        {
            bClosing = true;
        }
    }
    pthread_mutex_unlock(&g_BackgroundCloseMutex);
    return bClosing;
}

void* BackgroundCloseThread(void* pArg)
{
    close(*static_cast<int*>(pArg));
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
    pthread_mutex_lock(&g_BackgroundCloseMutex);
    ReapBackgroundCloses();
    int nFree = -1;
    for (int i = 0; i < MAX_BACKGROUND_CLOSES && nFree == -1; ++i)
    {
        if (!g_bBackgroundCloseUsed[i])
        {
            nFree = i;
        }
    }
    bool bStarted = false;
    if (nFree != -1)
    {
        g_nBackgroundCloseDevice[nFree] = info.st_rdev;
        g_hBackgroundCloseFd[nFree] = fd;
        bStarted = pthread_create(&g_hBackgroundCloses[nFree], nullptr, BackgroundCloseThread,
                                  &g_hBackgroundCloseFd[nFree]) == 0;
        g_bBackgroundCloseUsed[nFree] = bStarted;
        if (bStarted)
        {
            ++g_nBackgroundCloses;
        }
    }
    pthread_mutex_unlock(&g_BackgroundCloseMutex);
    return bStarted;
}

// Output the device has not taken yet gets a short time to leave; what is
// still queued after that is discarded before the close.  The port is going
// away, and a device that stopped reading would otherwise hold the close for
// the driver's closing wait (tens of seconds).
const unsigned int CLOSE_DRAIN_STEP_US = 5000;
const int CLOSE_DRAIN_STEPS = 40;

void ClosePort(int fd)
{
    if (fd == -1)
    {
        return;
    }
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
    close(fd);
}

// Joins the background closes at unload, after the monitor (which may still
// close the port) has ended: built before it, destroyed after it.
class CAutoBackgroundCloses
{
  public:
    ~CAutoBackgroundCloses()
    {
        pthread_mutex_lock(&g_BackgroundCloseMutex);
        for (int i = 0; i < MAX_BACKGROUND_CLOSES; ++i)
        {
            if (g_bBackgroundCloseUsed[i])
            {
                pthread_join(g_hBackgroundCloses[i], nullptr);
                g_bBackgroundCloseUsed[i] = false;
                --g_nBackgroundCloses;
            }
        }
        pthread_mutex_unlock(&g_BackgroundCloseMutex);
    }
};
CAutoBackgroundCloses g_AutoBackgroundCloses
    __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));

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

// Converts a millisecond time-out of the readiness setters; 0xFFFFFFFF keeps
// the stored value.
void StoreTimeout(std::atomic<uint64_t>& nStored, unsigned int nTimeout)
{
    if (nTimeout != 0xFFFFFFFFu)
    {
        nStored = static_cast<uint64_t>(nTimeout) * 1000u;
    }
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
    char szPath[DEVICE_PATH_SIZE];
    snprintf(szPath, sizeof(szPath), "/dev/ttyACM%d", nPort);

    // A node whose earlier close is still under way is passed over like an
    // absent one: its open would wait for that close.
    if (IsClosingInBackground(szPath))
    {
        return 0;
    }

    // The whole probe runs under the API lock, so a device call made during a
    // scan waits instead of interleaving with the identity exchange, and no
    // query reads an identity block that is being filled.
    CAutoCriticalSection lock(g_APICriticalSection);

    // Close-on-exec: no child process (the listing, or the application's own)
    // inherits the port.
    const int fd = open(szPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    g_hDevice = fd;
    if (fd == -1)
    {
        return 0;
    }
    DeviceCancelIO();
    ConfigureLine(fd);

    if (IsTargetDevice() != 0)
    {
        SetDevicePath(szPath);
        return 1;
    }
    ClosePort(fd);
    g_hDevice = -1;
    return 0;
}

int FindDevice(int nPort)
{
    if (nPort != -1)
    {
        return DoFindDevice(nPort);
    }
    for (int n = 0; n <= DEVICE_SCAN_LAST_PORT; ++n)
    {
        if (DoFindDevice(n) != 0)
        {
            return 1;
        }
    }
    return 0;
}

int DeviceConnect(int nPort, int nTries)
{
    for (int i = 0; i < nTries; ++i)
    {
        if (FindDevice(nPort) != 0)
        {
            return 1;
        }
        SleepEx(1000);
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
