/*
 * Wraps ppoll so that a transfer's descriptor and an optional cancel descriptor are waited for
 * together under one microsecond limit.
 */
#include "Readiness.h"
#include "Utils.h"

int WaitDeviceReady(int fd, short events, uint64_t nTimeoutUs, uint64_t* pnStartUs, int hCancel)
{
    // poll passes over negative descriptors: an absent one just is not watched.
    pollfd pfds[2] = {{fd, events, 0}, {hCancel, POLLIN, 0}};
    timespec ts;
    const timespec* pTimeout = nullptr;
    if (nTimeoutUs != UINT64_MAX)
    {
        if (pnStartUs != nullptr)
        {
            *pnStartUs = GetMonotonicMicroseconds();
        }
        ts.tv_sec = static_cast<time_t>(nTimeoutUs / 1000000u);
        // 1500000 microseconds become 1 second plus 500000000 nanoseconds.
        ts.tv_nsec = static_cast<long>(nTimeoutUs % 1000000u) * 1000L;
        pTimeout = &ts;
    }
    const int nReady = ppoll(pfds, 2, pTimeout, nullptr);
    // Tested before the result is returned, so cancellation wins even when fd became ready too.
    if (nReady > 0 && pfds[1].revents != 0)
    {
        errno = ECANCELED;
        return -1;
    }
    return nReady;
}
