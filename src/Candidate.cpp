#include "Candidate.h"
#include "BackgroundClose.h"

#include <sys/file.h>
#include <sys/ioctl.h>

namespace
{
bool HasOutputQueued(int fd)
{
    int nPending = 0;
    return ioctl(fd, TIOCOUTQ, &nPending) == 0 && nPending > 0;
}
} // namespace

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
    case NODE_CLOSING:
        return "closing (this process's earlier close of it is still under way)";
    case NODE_SILENT:
        return "no answer";
    case NODE_WRONG_ANSWER:
        return "wrong answer";
    case NODE_DEVICE:
        return "the device";
    }
    return "?";
}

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

void CloseUnlocked(int fd)
{
    flock(fd, LOCK_UN);
    close(fd);
}

void CloseCandidate(int fd)
{
    if (HasOutputQueued(fd) && CloseInBackground(fd))
    {
        return;
    }
    CloseUnlocked(fd);
}
