// The closer: see Closer.h.  Built into zelp/closer.so only.
#include "Closer.h"
#include "LibraryThread.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#define ZELP_CLOSER_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
// One descriptor at most per node can be closing (the library passes over a
// node while it is), and a tty major has 256 minors.
const int MAX_ENTRIES = 256;
const int DEFAULT_THREADS = 16;
// How long a hand-over waits at most for its thread to begin the close, and
// how often it looks.
const uint64_t HAND_OVER_WAIT_US = 1000000;
const long HAND_OVER_LOOK_NS = 20000;

enum EntryState
{
    ENTRY_FREE,
    ENTRY_WAITING, // for a thread
    ENTRY_CLOSING
};

struct Entry
{
    EntryState nState;
    int fd;
    unsigned long long nDevice;
};

// Invariants, under g_Mutex: an entry is WAITING only while g_nThreads is at
// its limit (and the process does not exit); every thread that ends finds
// no entry WAITING.
pthread_mutex_t g_Mutex = PTHREAD_MUTEX_INITIALIZER;
// Zero-initialised: every entry ENTRY_FREE.
Entry g_Entries[MAX_ENTRIES];
int g_nThreadLimit = DEFAULT_THREADS;
int g_nThreads = 0;
bool g_bExiting = false;
std::atomic<int> g_nUsed{0};

Entry* FindLocked(EntryState nState)
{
    Entry* pEntry = std::find_if(std::begin(g_Entries), std::end(g_Entries),
                                 [nState](const Entry& entry) { return entry.nState == nState; });
    return pEntry != std::end(g_Entries) ? pEntry : nullptr;
}

void* CloseThread(void* pArg)
{
    Entry* pEntry = static_cast<Entry*>(pArg);
    // Until the close, a fork copies the descriptor into the child: nothing
    // comes before it.
    close(pEntry->fd);
    pthread_mutex_lock(&g_Mutex);
    for (;;)
    {
        pEntry->nState = ENTRY_FREE;
        --g_nUsed;
        pEntry = FindLocked(ENTRY_WAITING);
        if (pEntry == nullptr)
        {
            break;
        }
        pEntry->nState = ENTRY_CLOSING;
        const int fdNext = pEntry->fd;
        pthread_mutex_unlock(&g_Mutex);
        close(fdNext);
        pthread_mutex_lock(&g_Mutex);
    }
    --g_nThreads;
    pthread_mutex_unlock(&g_Mutex);
    return nullptr;
}

// True while fd is still the descriptor whose identity is `info`: the close
// takes it out of the table at once (its wait comes after), and a number
// handed out again names another file.
bool StillOpen(int fd, const struct stat& info)
{
    struct stat now;
    return fstat(fd, &now) == 0 && now.st_dev == info.st_dev && now.st_ino == info.st_ino;
}

// Starts a thread for pEntry (WAITING) and returns once its close has taken
// the descriptor out of the table, so that neither a fork nor the end of the
// process finds it there afterwards.  With the mutex held; false when no
// thread could be started (the entry stays WAITING).
bool StartThreadLocked(Entry* pEntry)
{
    struct stat info;
    const bool bKnown = fstat(pEntry->fd, &info) == 0;
    pEntry->nState = ENTRY_CLOSING;
    pthread_t hThread;
    if (StartLibraryThread(&hThread, CloseThread, pEntry, true) != 0)
    {
        pEntry->nState = ENTRY_WAITING;
        return false;
    }
    ++g_nThreads;
    const timespec look = {0, HAND_OVER_LOOK_NS};
    for (uint64_t nWaitedUs = 0;
         bKnown && nWaitedUs < HAND_OVER_WAIT_US && StillOpen(pEntry->fd, info);
         nWaitedUs += HAND_OVER_LOOK_NS / 1000)
    {
        nanosleep(&look, nullptr);
    }
    return true;
}

// At exit every close waiting for a thread gets one, so that the end of the
// process, which cuts the closes of threads short, never waits for one of
// them itself.
class CExitFlush
{
  public:
    CExitFlush() { pthread_atfork(nullptr, nullptr, AfterForkInChild); }
    ~CExitFlush()
    {
        pthread_mutex_lock(&g_Mutex);
        g_bExiting = true;
        while (Entry* pEntry = FindLocked(ENTRY_WAITING))
        {
            if (!StartThreadLocked(pEntry))
            {
                break;
            }
        }
        pthread_mutex_unlock(&g_Mutex);
    }
    CExitFlush(const CExitFlush&) = delete;
    CExitFlush& operator=(const CExitFlush&) = delete;

  private:
    // The child has none of the parent's threads; a descriptor the parent
    // closes or will close that the child was copied with is the child's to
    // close (it is then not the last one), so the parent stays the node's
    // last closer.
    static void AfterForkInChild()
    {
        const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
        g_Mutex = unlocked;
        for (Entry& entry : g_Entries)
        {
            struct stat info;
            if (entry.nState != ENTRY_FREE && fstat(entry.fd, &info) == 0 &&
                S_ISCHR(info.st_mode) && info.st_rdev == entry.nDevice)
            {
                close(entry.fd);
            }
            entry.nState = ENTRY_FREE;
        }
        g_nThreads = 0;
        g_nUsed = 0;
    }
};

CExitFlush g_ExitFlush;
} // namespace

ZELP_CLOSER_EXPORT int zelp_closer_start(int fd, unsigned long long nDevice)
{
    pthread_mutex_lock(&g_Mutex);
    Entry* pEntry = FindLocked(ENTRY_FREE);
    if (pEntry == nullptr)
    {
        pthread_mutex_unlock(&g_Mutex);
        return -1;
    }
    pEntry->nState = ENTRY_WAITING;
    pEntry->fd = fd;
    pEntry->nDevice = nDevice;
    ++g_nUsed;
    if (g_nThreads < g_nThreadLimit || g_bExiting)
    {
        // When no thread can be started now, the next one that ends takes it.
        StartThreadLocked(pEntry);
    }
    pthread_mutex_unlock(&g_Mutex);
    return 0;
}

ZELP_CLOSER_EXPORT int zelp_closer_is_closing(unsigned long long nDevice)
{
    pthread_mutex_lock(&g_Mutex);
    const bool bClosing =
        std::any_of(std::begin(g_Entries), std::end(g_Entries),
                    [nDevice](const Entry& entry)
                    { return entry.nState != ENTRY_FREE && entry.nDevice == nDevice; });
    pthread_mutex_unlock(&g_Mutex);
    return bClosing ? 1 : 0;
}

ZELP_CLOSER_EXPORT int zelp_closer_count(void)
{
    return g_nUsed;
}

ZELP_CLOSER_EXPORT void zelp_closer_set_threads(int nThreads)
{
    pthread_mutex_lock(&g_Mutex);
    g_nThreadLimit = nThreads < 1 ? 1 : nThreads;
    pthread_mutex_unlock(&g_Mutex);
}
