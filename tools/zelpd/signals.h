// Signals of zelpd.  SIGTERM and SIGINT (stop) and SIGHUP (reconnect) only
// write their number into a pipe that the main loop reads, whichever thread
// the kernel delivers them to: a thread made before main() (the library's,
// at load) may not block them, so a signalfd alone could miss them.  Every
// other thread of the daemon (the device worker, the metrics server) runs
// with every asynchronous signal blocked, so that a signal never interrupts
// a device exchange half-way.
#pragma once

#include <signal.h>

namespace zelpd
{

// Catches SIGTERM, SIGINT and SIGHUP and ignores SIGPIPE (a client that went
// away shows as EPIPE).  Returns the non-blocking, close-on-exec read end of
// the pipe the handler writes to, or -1 with errno set.  Call it once, on the
// main thread, before the daemon's own threads start.
int TakeStopSignals();

// Reads one signal from that pipe; 0 when none is waiting.
int ReadSignal(int signalFd);

// While it lives, every asynchronous signal is blocked in the calling thread;
// a thread created meanwhile starts with that mask.  Put one around every
// std::thread or library call that creates threads.
class AsyncSignalsBlocked
{
  public:
    AsyncSignalsBlocked();
    ~AsyncSignalsBlocked();
    AsyncSignalsBlocked(const AsyncSignalsBlocked&) = delete;
    AsyncSignalsBlocked& operator=(const AsyncSignalsBlocked&) = delete;

  private:
    sigset_t saved_;
};

} // namespace zelpd
