#include "PortHolders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace
{
bool IsProcessId(const char* szName)
{
    if (szName[0] == '\0')
    {
        return false;
    }
    for (const char* p = szName; *p != '\0'; ++p)
    {
        if (*p < '0' || *p > '9')
        {
            return false;
        }
    }
    return true;
}

// Fills pPids for the devices that process nPid has open; nothing when its
// descriptors cannot be seen.
void MatchOpenerFds(int nPid, const NodeId* pNodes, int* pPids, int nCount)
{
    char szDir[64];
    snprintf(szDir, sizeof(szDir), "/proc/%d/fd", nPid);
    DIR* pFds = opendir(szDir);
    if (pFds == nullptr)
    {
        return;
    }
    const int hDir = dirfd(pFds);
    // readdir is safe on a stream that no other thread uses.
    while (const dirent* pEntry = readdir(pFds)) // NOLINT(concurrency-mt-unsafe)
    {
        struct stat info;
        // Following the descriptor's link gives the node it has open.
        if (!IsProcessId(pEntry->d_name) || fstatat(hDir, pEntry->d_name, &info, 0) != 0 ||
            !S_ISCHR(info.st_mode))
        {
            continue;
        }
        for (int i = 0; i < nCount; ++i)
        {
            if (pPids[i] == 0 && pNodes[i].nFileSystem == info.st_dev &&
                pNodes[i].nInode == info.st_ino)
            {
                pPids[i] = nPid;
            }
        }
    }
    closedir(pFds);
}
} // namespace

NodeId NodeIdOf(int fd)
{
    struct stat info;
    return fstat(fd, &info) == 0 ? NodeId{info.st_dev, info.st_ino} : NodeId{0, 0};
}

NodeId NodeIdAt(const char* szPath)
{
    struct stat info;
    return stat(szPath, &info) == 0 ? NodeId{info.st_dev, info.st_ino} : NodeId{0, 0};
}

bool FindLockHolder(const char* szPath, int* pnPid)
{
    *pnPid = 0;
    struct stat info;
    FILE* pLocks = stat(szPath, &info) == 0 ? fopen("/proc/locks", "re") : nullptr;
    if (pLocks == nullptr)
    {
        return false;
    }
    bool bFound = false;
    char szLine[256];
    while (!bFound && fgets(szLine, sizeof(szLine), pLocks) != nullptr)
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
            bFound = true;
            *pnPid = nPid;
        }
    }
    fclose(pLocks);
    // The lock names the process that took it, which may have gone while a
    // child still holds the descriptor: a holder that no longer exists is
    // not named.
    if (*pnPid > 0 && kill(*pnPid, 0) != 0 && errno == ESRCH)
    {
        *pnPid = 0;
    }
    if (*pnPid < 0)
    {
        *pnPid = 0;
    }
    return bFound;
}

void FindOpeners(const NodeId* pNodes, int* pPids, int nCount)
{
    for (int i = 0; i < nCount; ++i)
    {
        pPids[i] = 0;
    }
    DIR* pProc = nCount > 0 ? opendir("/proc") : nullptr;
    if (pProc == nullptr)
    {
        return;
    }
    const int nSelf = getpid();
    while (const dirent* pEntry = readdir(pProc)) // NOLINT(concurrency-mt-unsafe)
    {
        if (IsProcessId(pEntry->d_name))
        {
            const int nPid = atoi(pEntry->d_name);
            if (nPid != nSelf)
            {
                MatchOpenerFds(nPid, pNodes, pPids, nCount);
            }
        }
    }
    closedir(pProc);
}
