/*
 * Puts the signal mask and the optional detached state into a thread attribute object and creates
 * the thread from it. The first step that fails skips the later ones, and its error code is what
 * the caller gets.
 */
#include "LibraryThread.h"

void GetLibraryThreadMask(sigset_t* pMask)
{
    sigfillset(pMask);
    static const int kOpen[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS};
    for (const int nSignal : kOpen)
    {
        sigdelset(pMask, nSignal);
    }
}

int StartLibraryThread(pthread_t* pThread, void* (*routine)(void*), void* pArg, bool bDetached)
{
    pthread_attr_t attr;
    int nResult = pthread_attr_init(&attr);
    if (nResult != 0)
    {
        return nResult;
    }
    sigset_t mask;
    GetLibraryThreadMask(&mask);
    // The mask is the thread's from its first instruction on: no signal can
    // reach it in between.
    nResult = pthread_attr_setsigmask_np(&attr, &mask);
    if (nResult == 0 && bDetached)
    {
        nResult = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    }
    if (nResult == 0)
    {
        nResult = pthread_create(pThread, &attr, routine, pArg);
    }
    // Needed on failure too once the init has succeeded; a created thread no longer depends on it.
    pthread_attr_destroy(&attr);
    return nResult;
}
