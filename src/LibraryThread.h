// How the library starts a thread of its own.
#pragma once

#include "stdafx.h"

// Starts `routine(pArg)` on a new thread with every asynchronous signal
// blocked: the application's signals go to the application's threads (a
// program that reads them through sigwait or signalfd gets every one), and
// no system call of a library thread is ever cut short by a handler.  The
// synchronous signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS) stay
// open, so that crash reporters still see a fault on such a thread.  A
// detached thread needs no join.  Returns pthread_create's result.
int StartLibraryThread(pthread_t* pThread, void* (*routine)(void*), void* pArg, bool bDetached);

// The mask every library thread runs with.
void GetLibraryThreadMask(sigset_t* pMask);
