#include "Readiness.h"
#include "Utils.h"

int WaitDeviceReady(int fd, short events, uint64_t nTimeoutUs, uint64_t* pnStartUs)
{
    pollfd pfd;
    pfd.fd = fd;
    pfd.events = events;
    pfd.revents = 0;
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
