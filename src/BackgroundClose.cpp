#include "BackgroundClose.h"
#include "Utils.h"

#include <dlfcn.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>

namespace
{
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

// The library keeps itself loaded from the first such close on, so the
// thread's code stays mapped after the last dlclose; at exit the kernel cuts
// the wait short.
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
} // namespace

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

void BackgroundCloseAfterForkInChild()
{
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_BackgroundCloseMutex = unlocked;
    memset(g_BackgroundCloses, 0, sizeof(g_BackgroundCloses));
    g_nBackgroundCloses = 0;
}
