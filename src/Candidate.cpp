/*
 * Opens a serial node for a probe, gives its line raw settings and later puts it back.
 * OpenCandidate either returns a descriptor or fills the report with the reason for refusal, which
 * OutcomeText and HolderText turn into words. ConfigureLine then fills the SavedLine that
 * CloseCandidate needs, so the two calls belong together as a pair around the probe.
 */
#include "Candidate.h"
#include "BackgroundClose.h"
#include "LockFile.h"

#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

namespace
{
bool HasOutputQueued(int fd)
{
    int nPending = 0;
    // A failed query counts as nothing queued, so the caller then closes the descriptor directly.
    return ioctl(fd, TIOCOUTQ, &nPending) == 0 && nPending > 0;
}

// True when the node is in exclusive mode.  Where the mode cannot be read
// (ENOTTY, EINVAL, or ENOSYS under some emulators) it is unknown, and the
// node is treated as not exclusive.
bool IsExclusive(int fd)
{
    int nExclusive = 0;
    return ioctl(fd, TIOCGEXCL, &nExclusive) == 0 && nExclusive != 0;
}
} // namespace

const char* OutcomeText(NodeOutcome outcome)
{
    // Without a default case the compiler can warn when an enumerator has no text; the "?" below
    // serves values outside the enum.
    switch (outcome)
    {
    case NODE_ABSENT:
        return "absent";
    case NODE_NO_ACCESS:
        return "cannot be opened";
    case NODE_BUSY:
        return "busy";
    case NODE_CLOSING:
        return "closing (this process's earlier close of it is still under way)";
    case NODE_SILENT:
        return "no answer";
    case NODE_WRONG_ANSWER:
        return "wrong answer";
    case NODE_DEVICE:
        return "the device";
    case NODE_FILTERED:
        return "filtered (its USB ids are not in the filter)";
    case NODE_OTHER_SERIAL:
        return "another serial number (not the serial filter's)";
    case NODE_NO_CARRIER:
        return "kept for its carrier's return (the device's carrier is down)";
    }
    return "?";
}

const char* HolderText(int nKind)
{
    switch (nKind)
    {
    case ZELP_HOLDER_LOCK:
        return "a lock";
    case ZELP_HOLDER_EXCLUSIVE:
        return "exclusive mode";
    case ZELP_HOLDER_LOCK_FILE:
        return "a lock file";
    case ZELP_HOLDER_OPEN:
        return "an open without a lock";
    default:
        break;
    }
    return "nobody known";
}

int OpenCandidate(const char* szPath, NodeReport* pReport)
{
    *pReport = NodeReport{NODE_ABSENT, 0, NodeHolder{ZELP_HOLDER_NONE, 0}, NodeId{0, 0}, {}};
    // Most nodes of a scan do not exist: one look settles them, before the
    // lock folders are looked at.
    if (access(szPath, F_OK) != 0 && errno == ENOENT)
    {
        pReport->nError = ENOENT;
        return -1;
    }
    const int nLockFileHolder = FindLockFileHolder(szPath);
    if (nLockFileHolder != 0)
    {
        pReport->outcome = NODE_BUSY;
        // The nonzero result does double duty: it says the node is held and is reported as the
        // holder.
        pReport->holder = NodeHolder{ZELP_HOLDER_LOCK_FILE, nLockFileHolder};
        return -1;
    }
    const int fd = open(szPath, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
    {
        pReport->nError = errno;
        // Exclusive mode refuses every open but root's.
        if (errno == EBUSY)
        {
            pReport->outcome = NODE_BUSY;
            pReport->holder.nKind = ZELP_HOLDER_EXCLUSIVE;
            pReport->node = NodeIdAt(szPath);
            return -1;
        }
        // ENOENT is still possible here, as the node can vanish between the access check and the
        // open.
        pReport->outcome = errno == ENOENT ? NODE_ABSENT : NODE_NO_ACCESS;
        return -1;
    }
    const bool bExclusive = IsExclusive(fd);
    pReport->node = NodeIdOf(fd);
    if (bExclusive)
    {
        pReport->outcome = NODE_BUSY;
        pReport->holder.nKind = ZELP_HOLDER_EXCLUSIVE;
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    {
        // Saved first, because the holder lookup below may change errno.
        pReport->nError = errno;
        pReport->outcome = NODE_BUSY;
        pReport->holder.nKind = ZELP_HOLDER_LOCK;
        FindLockHolder(szPath, &pReport->holder.nPid);
        close(fd);
        return -1;
    }
    // The outcome still reads NODE_ABSENT from the reset at the top: success shows only in the
    // descriptor.
    return fd;
}

void ConfigureLine(int fd, SavedLine* pSaved)
{
    termios settings;
    pSaved->bSaved = tcgetattr(fd, &settings) == 0;
    if (!pSaved->bSaved)
    {
        // Nothing to modify; the identity exchange decides.
        return;
    }
    pSaved->settings = settings;
    settings.c_iflag |= IGNPAR;
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    // With CLOCAL clear the modem lines count, so a lost carrier hangs the line up.
    settings.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    // Zero turns off echo, line buffering and signal characters together, so a byte such as 0x03
    // arrives as data.
    settings.c_lflag = 0;
    cfsetospeed(&settings, B115200);
    tcsetattr(fd, TCSANOW, &settings);
}

void CloseUnlocked(int fd)
{
    flock(fd, LOCK_UN);
    close(fd);
}

void CloseCandidate(int fd, const SavedLine& saved)
{
    if (saved.bSaved)
    {
        tcsetattr(fd, TCSANOW, &saved.settings);
    }
    // The settings are restored before this, since after a successful hand-over the descriptor is
    // no longer this function's to touch. If no hand-over succeeds, the close happens here and may
    // wait.
    if (HasOutputQueued(fd) && CloseInBackground(fd))
    {
        return;
    }
    CloseUnlocked(fd);
}
