// The readiness wait every transfer and watch uses.
#pragma once

#include "stdafx.h"

// Waits until fd is ready for `events` or nTimeoutUs microseconds have
// passed (UINT64_MAX: no limit).  *pnStartUs, when given, receives the
// monotonic time at which a limited wait began.  A negative fd has nothing
// to watch: the time-out just passes.  hCancel, when not -1, is watched too:
// once it is readable the wait fails at once with ECANCELED.  Returns poll's
// result: >0 ready, 0 timed out, -1 failed, interrupted or cancelled.
int WaitDeviceReady(int fd, short events, uint64_t nTimeoutUs, uint64_t* pnStartUs,
                    int hCancel = -1);
