#include "BackgroundClose.h"
#include "Closer.h"
#include "Utils.h"

#include <dlfcn.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

namespace
{
// The closer's place, beside the library: <dir of libzelp>/zelp/closer.so.
const char* const CLOSER_NAME = "zelp/closer.so";

struct CloserEntryPoints
{
    ZelpCloserStart pfnStart;
    ZelpCloserIsClosing pfnIsClosing;
    ZelpCloserCount pfnCount;
    ZelpCloserSetThreads pfnSetThreads;
};
pthread_once_t g_LoadOnce = PTHREAD_ONCE_INIT;
// Written once under g_LoadOnce; null members: the closer is not loaded.
CloserEntryPoints g_Closer = {nullptr, nullptr, nullptr, nullptr};

template <typename T> bool Resolve(void* pHandle, const char* szName, T* pfn)
{
    // POSIX dlsym hands functions out as data pointers.
    *pfn = reinterpret_cast<T>(dlsym(pHandle, szName));
    return *pfn != nullptr;
}

void LoadCloser()
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&LoadCloser), &info) == 0 || info.dli_fname == nullptr)
    {
        ZELP_TRACE("background closes: the library's own path is unknown");
        return;
    }
    const char* pSlash = strrchr(info.dli_fname, '/');
    const int nDir = pSlash != nullptr ? static_cast<int>(pSlash + 1 - info.dli_fname) : 0;
    char szDir[PATH_MAX];
    snprintf(szDir, sizeof(szDir), "%.*s%s", nDir, info.dli_fname, CLOSER_NAME);
    // Never closed: the closer stays for the life of the process.
    void* pHandle = dlopen(szDir, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    CloserEntryPoints closer = {nullptr, nullptr, nullptr, nullptr};
    if (pHandle == nullptr || !Resolve(pHandle, "zelp_closer_start", &closer.pfnStart) ||
        !Resolve(pHandle, "zelp_closer_is_closing", &closer.pfnIsClosing) ||
        !Resolve(pHandle, "zelp_closer_count", &closer.pfnCount) ||
        !Resolve(pHandle, "zelp_closer_set_threads", &closer.pfnSetThreads))
    {
        // glibc keeps the dl error per thread.
        const char* szError = dlerror(); // NOLINT(concurrency-mt-unsafe)
        ZELP_TRACE("background closes: the closer %s cannot be loaded (%s): a close that would "
                   "wait keeps its port open until the device has taken its output, or until "
                   "unload or exit, which then wait for it",
                   szDir, szError != nullptr ? szError : "a symbol is missing");
        return;
    }
    g_Closer = closer;
}

// After PrepareBackgroundCloses(), which makes the closer's entry points
// visible to the calling thread.
bool CloserLoaded()
{
    return g_Closer.pfnStart != nullptr;
}

// ---------------------------------------------------------------------------
// Without the closer: descriptors kept open until their output has gone.

struct KeptPort
{
    int fd;
    dev_t nDevice;
};
const int MAX_KEPT_PORTS = 256;
pthread_mutex_t g_KeptMutex = PTHREAD_MUTEX_INITIALIZER;
KeptPort g_KeptPorts[MAX_KEPT_PORTS];
std::atomic<int> g_nKeptPorts{0};

bool HasOutputQueued(int fd)
{
    int nPending = 0;
    return ioctl(fd, TIOCOUTQ, &nPending) == 0 && nPending > 0;
}

bool KeepOpen(int fd, dev_t nDevice)
{
    pthread_mutex_lock(&g_KeptMutex);
    const bool bKept = g_nKeptPorts < MAX_KEPT_PORTS;
    if (bKept)
    {
        g_KeptPorts[g_nKeptPorts] = KeptPort{fd, nDevice};
        ++g_nKeptPorts;
    }
    pthread_mutex_unlock(&g_KeptMutex);
    return bKept;
}

// True while a kept port of nDevice still has output queued; one whose
// output has gone is closed now (that close does not wait).
bool IsKeptOpen(dev_t nDevice)
{
    pthread_mutex_lock(&g_KeptMutex);
    bool bKept = false;
    for (int i = 0; i < g_nKeptPorts;)
    {
        KeptPort& port = g_KeptPorts[i];
        if (port.nDevice == nDevice && !HasOutputQueued(port.fd))
        {
            close(port.fd);
            port = g_KeptPorts[--g_nKeptPorts];
            continue;
        }
        bKept = bKept || port.nDevice == nDevice;
        ++i;
    }
    pthread_mutex_unlock(&g_KeptMutex);
    return bKept;
}

// At unload and exit the kept ports are closed, each waiting as long as it
// must: no thread of the library may be left behind.
class CKeptPortsClose
{
  public:
    CKeptPortsClose() = default;
    ~CKeptPortsClose()
    {
        for (int i = 0; i < g_nKeptPorts; ++i)
        {
            close(g_KeptPorts[i].fd);
        }
        g_nKeptPorts = 0;
    }
    CKeptPortsClose(const CKeptPortsClose&) = delete;
    CKeptPortsClose& operator=(const CKeptPortsClose&) = delete;
};
// Destroyed after the connection thread and the monitor have been stopped.
CKeptPortsClose g_KeptPortsClose __attribute__((init_priority(ZELP_INIT_PRIORITY_API_LOCK)));
} // namespace

void PrepareBackgroundCloses()
{
    pthread_once(&g_LoadOnce, LoadCloser);
}

bool CloseInBackground(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0)
    {
        return false;
    }
    PrepareBackgroundCloses();
    flock(fd, LOCK_UN);
    if (CloserLoaded() && g_Closer.pfnStart(fd, info.st_rdev) == 0)
    {
        ZELP_TRACE("close of a port with output still queued left to a thread of its own");
        return true;
    }
    if (!CloserLoaded() && KeepOpen(fd, info.st_rdev))
    {
        ZELP_TRACE("a port with output still queued is kept open until the output has gone");
        return true;
    }
    return false;
}

bool IsClosingInBackground(const char* szPath)
{
    PrepareBackgroundCloses();
    const bool bAny = g_nKeptPorts > 0 || (CloserLoaded() && g_Closer.pfnCount() > 0);
    struct stat info;
    if (!bAny || stat(szPath, &info) != 0)
    {
        return false;
    }
    return (g_nKeptPorts > 0 && IsKeptOpen(info.st_rdev)) ||
           (CloserLoaded() && g_Closer.pfnIsClosing(info.st_rdev) != 0);
}

void SetBackgroundCloseSlots(int nSlots)
{
    PrepareBackgroundCloses();
    if (CloserLoaded())
    {
        g_Closer.pfnSetThreads(nSlots);
    }
}

void BackgroundCloseAfterForkInChild()
{
    // The closer looks after its own table in the child.  A kept port's
    // descriptor in the child is a copy: closing it there does not wait.
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_KeptMutex = unlocked;
    for (int i = 0; i < g_nKeptPorts; ++i)
    {
        close(g_KeptPorts[i].fd);
    }
    g_nKeptPorts = 0;
}
