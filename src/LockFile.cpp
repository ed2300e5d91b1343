#include "LockFile.h"
#include "Utils.h"

#include <limits.h>
#include <sys/stat.h>

namespace
{
const char* const LOCK_DIRS[] = {"/run/lock", "/var/lock"};
const int LOCK_DIR_COUNT = sizeof(LOCK_DIRS) / sizeof(LOCK_DIRS[0]);

// Guards the record of our own lock file.  A leaf lock.
pthread_mutex_t g_OwnLockMutex = PTHREAD_MUTEX_INITIALIZER;
char g_szOwnLockFile[PATH_MAX] = {};
int g_nOwnLockPid = 0;

const char* NodeName(const char* szPath)
{
    const char* szSlash = strrchr(szPath, '/');
    return szSlash == nullptr ? szPath : szSlash + 1;
}

// The folders that exist, each once (/var/lock is often a link to /run/lock).
int ExistingLockDirs(const char* pDirs[LOCK_DIR_COUNT])
{
    int nCount = 0;
    struct stat seen[LOCK_DIR_COUNT];
    for (const char* szDir : LOCK_DIRS)
    {
        struct stat info;
        if (stat(szDir, &info) != 0 || !S_ISDIR(info.st_mode))
        {
            continue;
        }
        bool bSeen = false;
        for (int i = 0; i < nCount; ++i)
        {
            bSeen = bSeen || (seen[i].st_dev == info.st_dev && seen[i].st_ino == info.st_ino);
        }
        if (!bSeen)
        {
            seen[nCount] = info;
            pDirs[nCount++] = szDir;
        }
    }
    return nCount;
}

// The pid a lock file names: the first decimal number, or the old 4-byte
// binary form; 0 when there is none.  Only a regular file is read, without
// following a link and without waiting.
int ReadLockFilePid(const char* szFile)
{
    const int fd = open(szFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd == -1)
    {
        return 0;
    }
    struct stat info;
    char text[64];
    ssize_t nRead = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    {
        nRead = read(fd, text, sizeof(text) - 1);
    }
    close(fd);
    if (nRead <= 0)
    {
        return 0;
    }
    bool bText = true;
    for (ssize_t i = 0; i < nRead; ++i)
    {
        bText = bText && (isdigit(static_cast<unsigned char>(text[i])) != 0 ||
                          isspace(static_cast<unsigned char>(text[i])) != 0);
    }
    if (nRead == 4 && !bText)
    {
        int32_t nBinary = 0;
        memcpy(&nBinary, text, sizeof(nBinary));
        return nBinary > 0 ? nBinary : 0;
    }
    text[nRead] = '\0';
    const char* p = text;
    while (*p == ' ' || *p == '\t')
    {
        ++p;
    }
    long long nPid = 0;
    for (; isdigit(static_cast<unsigned char>(*p)) != 0 && nPid <= INT_MAX; ++p)
    {
        nPid = nPid * 10 + (*p - '0');
    }
    return nPid > 0 && nPid <= INT_MAX ? static_cast<int>(nPid) : 0;
}

bool IsRunning(int nPid)
{
    return nPid > 0 && (kill(nPid, 0) == 0 || errno == EPERM);
}

void FormatLockFile(const char* szDir, const char* szPath, char* szFile, size_t nSize)
{
    snprintf(szFile, nSize, "%s/LCK..%s", szDir, NodeName(szPath));
}

// A file of our own beside the lock file, holding our pid in the HDB form, so
// that the lock file appears whole (link or rename) or not at all.  False when
// the folder does not take it.
bool WriteTemporary(const char* szDir, char* szTemporary, size_t nSize)
{
    snprintf(szTemporary, nSize, "%s/LTMP.%d", szDir, static_cast<int>(getpid()));
    unlink(szTemporary);
    const int fd =
        open(szTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0644);
    if (fd == -1)
    {
        return false;
    }
    char szPid[16];
    const int nLength = snprintf(szPid, sizeof(szPid), "%10d\n", static_cast<int>(getpid()));
    // Readable by every program that honours lock files, whatever the umask.
    const bool bWritten =
        fchmod(fd, 0644) == 0 && write(fd, szPid, static_cast<size_t>(nLength)) == nLength;
    if (close(fd) != 0 || !bWritten)
    {
        unlink(szTemporary);
        return false;
    }
    return true;
}

void RecordOwnLockFile(const char* szFile)
{
    pthread_mutex_lock(&g_OwnLockMutex);
    snprintf(g_szOwnLockFile, sizeof(g_szOwnLockFile), "%s", szFile);
    g_nOwnLockPid = static_cast<int>(getpid());
    pthread_mutex_unlock(&g_OwnLockMutex);
}
} // namespace

int FindLockFileHolder(const char* szPath)
{
    const char* pDirs[LOCK_DIR_COUNT];
    const int nDirs = ExistingLockDirs(pDirs);
    for (int i = 0; i < nDirs; ++i)
    {
        char szFile[PATH_MAX];
        FormatLockFile(pDirs[i], szPath, szFile, sizeof(szFile));
        const int nPid = ReadLockFilePid(szFile);
        if (IsRunning(nPid))
        {
            return nPid;
        }
    }
    return 0;
}

bool TakeOwnLockFile(const char* szPath, int* pnHolder)
{
    *pnHolder = 0;
    ReleaseOwnLockFile();
    const char* pDirs[LOCK_DIR_COUNT];
    const int nDirs = ExistingLockDirs(pDirs);
    for (int i = 0; i < nDirs; ++i)
    {
        char szFile[PATH_MAX];
        char szTemporary[PATH_MAX];
        FormatLockFile(pDirs[i], szPath, szFile, sizeof(szFile));
        if (!WriteTemporary(pDirs[i], szTemporary, sizeof(szTemporary)))
        {
            continue;
        }
        if (link(szTemporary, szFile) == 0)
        {
            unlink(szTemporary);
            RecordOwnLockFile(szFile);
            return true;
        }
        if (errno != EEXIST)
        {
            unlink(szTemporary);
            continue;
        }
        const int nPid = ReadLockFilePid(szFile);
        if (nPid != getpid() && IsRunning(nPid))
        {
            unlink(szTemporary);
            *pnHolder = nPid;
            return false;
        }
        // A stale file is replaced in one step; in a sticky folder another
        // user's file cannot be.
        if (rename(szTemporary, szFile) == 0)
        {
            RecordOwnLockFile(szFile);
            return true;
        }
        const int nError = errno;
        unlink(szTemporary);
        ZELP_TRACE("lock file %s: a stale file that cannot be replaced (%s): connected "
                   "without a lock file of our own (the exclusive lock still holds)",
                   szFile, strerrordesc_np(nError));
        return true;
    }
    ZELP_TRACE("lock file for %s: no lock folder takes it: connected without one", szPath);
    return true;
}

void ReleaseOwnLockFile()
{
    pthread_mutex_lock(&g_OwnLockMutex);
    if (g_szOwnLockFile[0] != '\0' && g_nOwnLockPid == getpid() &&
        ReadLockFilePid(g_szOwnLockFile) == g_nOwnLockPid)
    {
        unlink(g_szOwnLockFile);
    }
    g_szOwnLockFile[0] = '\0';
    g_nOwnLockPid = 0;
    pthread_mutex_unlock(&g_OwnLockMutex);
}

void OwnLockFileAfterForkInChild()
{
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    g_OwnLockMutex = unlocked;
    g_szOwnLockFile[0] = '\0';
    g_nOwnLockPid = 0;
}
