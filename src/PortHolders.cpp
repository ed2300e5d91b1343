#include "PortHolders.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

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
