#include "CarrierWatch.h"
#include "LockFile.h"
#include "Utils.h"

#include <sys/file.h>
#include <sys/ioctl.h>

CCarrierWatch g_CarrierWatch;

namespace
{
// A mutex held for one scope.
class CWatchLock
{
  public:
    explicit CWatchLock(pthread_mutex_t& mutex) : m_Mutex(mutex) { pthread_mutex_lock(&m_Mutex); }
    ~CWatchLock() { pthread_mutex_unlock(&m_Mutex); }
    CWatchLock(const CWatchLock&) = delete;
    CWatchLock& operator=(const CWatchLock&) = delete;

  private:
    pthread_mutex_t& m_Mutex;
};

CarrierLook LookOf(int nLines)
{
    return (nLines & TIOCM_CD) != 0 ? CARRIER_BACK : CARRIER_DOWN;
}
} // namespace

bool CCarrierWatch::TakeOver(int hHungUp, bool bModemLines, int nPort, const char* szPath,
                             const char* szSerial)
{
    if (!bModemLines)
    {
        return false;
    }
    CWatchLock lock(m_Mutex);
    if (m_hPort != -1)
    {
        // Not reached: a connection ends the watch before it is made.  The
        // lock file is the new connection's, and stays.
        CloseUnlocked(m_hPort);
        ClearLocked();
    }
    // The hung-up descriptor itself is kept for now: it still holds the
    // node's lock.  Whether the node stays and has modem lines is for the
    // first look, which opens it anew: an open of a node whose device is
    // going away can take milliseconds, and the false report of the
    // connection does not wait for it.
    m_hPort = hHungUp;
    m_nPort = nPort;
    snprintf(m_szPath, sizeof(m_szPath), "%s", szPath);
    snprintf(m_szSerial, sizeof(m_szSerial), "%s", szSerial);
    m_Saved = SavedLine{};
    m_nDeadlineUs = GetMonotonicMicroseconds() + uint64_t{CARRIER_WATCH_MS} * 1000u;
    ZELP_TRACE("carrier: %s hung up: kept for its carrier's return while it stays, up to %u ms",
               szPath, CARRIER_WATCH_MS);
    return true;
}

CarrierLook CCarrierWatch::Look()
{
    CWatchLock lock(m_Mutex);
    if (m_hPort == -1)
    {
        return CARRIER_NOT_KEPT;
    }
    if (GetMonotonicMicroseconds() >= m_nDeadlineUs)
    {
        EndLocked("its carrier did not come back in time");
        return CARRIER_NOT_KEPT;
    }
    int nLines = 0;
    if (ioctl(m_hPort, TIOCMGET, &nLines) == 0)
    {
        return LookOf(nLines);
    }
    if (errno != EIO)
    {
        EndLocked("its modem lines cannot be read");
        return CARRIER_NOT_KEPT;
    }
    // Hung up: the carrier came back and dropped again since the last look,
    // or the device has been unplugged (its node is then gone).
    switch (ReopenLocked(m_hPort, m_szPath, &nLines))
    {
    case REOPEN_NOT_OPENED:
        EndLocked("it hung up and cannot be opened again (unplugged)");
        return CARRIER_NOT_KEPT;
    case REOPEN_REFUSED:
        ZELP_TRACE("carrier: %s hung up again, and another program took its lock", m_szPath);
        ClearLocked();
        ReleaseOwnLockFile();
        return CARRIER_NOT_KEPT;
    case REOPEN_KEPT:
        break;
    }
    ZELP_TRACE("carrier: %s hung up again: opened anew (lines 0x%x)", m_szPath,
               static_cast<unsigned>(nLines));
    return LookOf(nLines);
}

int CCarrierWatch::Port()
{
    CWatchLock lock(m_Mutex);
    return m_hPort != -1 ? m_nPort : -1;
}

bool CCarrierWatch::Holds(const char* szPath, char* szSerial)
{
    CWatchLock lock(m_Mutex);
    if (m_hPort == -1 || strcmp(szPath, m_szPath) != 0)
    {
        return false;
    }
    snprintf(szSerial, SERIAL_NUMBER_SIZE, "%s", m_szSerial);
    return true;
}

int CCarrierWatch::Release(char* szPath, size_t nSize, SavedLine* pSaved)
{
    CWatchLock lock(m_Mutex);
    const int fd = m_hPort;
    if (fd != -1)
    {
        snprintf(szPath, nSize, "%s", m_szPath);
        *pSaved = m_Saved;
        ClearLocked();
    }
    return fd;
}

void CCarrierWatch::End(const char* szWhy)
{
    CWatchLock lock(m_Mutex);
    EndLocked(szWhy);
}

void CCarrierWatch::AfterForkInChild()
{
    const pthread_mutex_t unlocked = PTHREAD_MUTEX_INITIALIZER;
    m_Mutex = unlocked;
    if (m_hPort != -1)
    {
        close(m_hPort);
    }
    ClearLocked();
}

CCarrierWatch::Reopen CCarrierWatch::ReopenLocked(int hOld, const char* szPath, int* pnLines)
{
    // The order matters: the hung-up descriptor holds the lock, which the new
    // one cannot take while it is open.  Between its close and the new lock
    // the lock file, held throughout, keeps out the programs that honour it.
    const int fd = open(szPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
    {
        return REOPEN_NOT_OPENED;
    }
    if (ioctl(fd, TIOCMGET, pnLines) != 0)
    {
        close(fd);
        return REOPEN_NOT_OPENED;
    }
    CloseUnlocked(hOld);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        close(fd);
        return REOPEN_REFUSED;
    }
    ConfigureLine(fd, &m_Saved);
    m_hPort = fd;
    return REOPEN_KEPT;
}

void CCarrierWatch::EndLocked(const char* szWhy)
{
    if (m_hPort == -1)
    {
        return;
    }
    ZELP_TRACE("carrier: %s no longer kept: %s", m_szPath, szWhy);
    // Nothing is queued on it: the close does not wait.  The lock file goes
    // after it, so that a program that finds none finds the node free.
    CloseUnlocked(m_hPort);
    ClearLocked();
    ReleaseOwnLockFile();
}

void CCarrierWatch::ClearLocked()
{
    m_hPort = -1;
    m_nPort = -1;
    m_szPath[0] = '\0';
    m_szSerial[0] = '\0';
    m_nDeadlineUs = 0;
}
