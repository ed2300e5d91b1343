// The entry points of the closer, the helper object (zelp/closer.so beside
// the library) that runs the closes that may wait, each on a thread of its
// own.  The library loads it when it first needs it and it stays loaded for
// the life of the process, so a close still waiting never returns into
// unloaded code, and the library itself is free to be unloaded.  The closer
// uses nothing of the library: it is built from this unit and the thread
// helper alone.
#pragma once

#include <sys/types.h>

extern "C"
{
    // Takes fd, a descriptor of the node with device number nDevice, and
    // closes it on a thread of its own; when as many closes as allowed run
    // already, fd waits in the table for the next thread that is free.
    // Returns once a thread has begun the close (or fd waits), 0; -1 when
    // the table has no room (fd is left to the caller).
    int zelp_closer_start(int fd, unsigned long long nDevice);
    typedef int (*ZelpCloserStart)(int fd, unsigned long long nDevice);

    // 1 while a close of a descriptor of the node nDevice is under way or
    // waiting for a thread, else 0.
    int zelp_closer_is_closing(unsigned long long nDevice);
    typedef int (*ZelpCloserIsClosing)(unsigned long long nDevice);

    // Closes under way or waiting: 0 lets a caller skip the look-up.
    int zelp_closer_count(void);
    typedef int (*ZelpCloserCount)(void);

    // How many closes may run at once on threads of their own (at least 1;
    // 16 at load).  For tests, which need only two stuck ports to fill it.
    void zelp_closer_set_threads(int nThreads);
    typedef void (*ZelpCloserSetThreads)(int nThreads);
}
