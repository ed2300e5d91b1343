/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes in a pipe, so that the event loop can handle them as
 * ordinary input. TakeStopSignals sets this up and returns the end that ReadSignal reads;
 * AsyncSignalsBlocked keeps signals away from a thread for as long as it lives.
 */
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace zelpd
{

namespace
{

int g_signalPipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig)
{
    // write may change errno under the interrupted code.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(sig);
    // A full pipe already holds a signal the loop will see.
    [[maybe_unused]] const ssize_t n = write(g_signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

int TakeStopSignals()
{
    // Made before the handlers that write to it. Non-blocking, so a full pipe cannot hang the
    // handler nor an empty one the loop.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        return -1;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGPIPE, &action, nullptr) != 0)
    {
        return -1;
    }
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
    {
        // While one of the three is handled, the others wait.
        sigaddset(&action.sa_mask, sig);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
    {
        if (sigaction(sig, &action, nullptr) != 0)
        {
            return -1;
        }
    }
    return g_signalPipe[0];
}

int ReadSignal(int signalFd)
{
    unsigned char byte = 0;
    for (;;)
    {
        const ssize_t n = read(signalFd, &byte, 1);
        if (n == 1)
        {
            return byte;
        }
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // No signal has number 0, so it can mean "none waiting".
        return 0;
    }
}

AsyncSignalsBlocked::AsyncSignalsBlocked()
{
    sigset_t all;
    sigfillset(&all);
    // The synchronous ones must stay deliverable: blocking them turns a
    // fault into a hang or an immediate kill without a core.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS})
    {
        sigdelset(&all, sig);
    }
    // Threads started meanwhile inherit this mask.
    pthread_sigmask(SIG_BLOCK, &all, &saved_);
}

AsyncSignalsBlocked::~AsyncSignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

} // namespace zelpd
