// Signals of the zelp tool: SIGINT and SIGTERM only set a flag and wake the
// main thread through a pipe, so that every way out goes through ZELPFree().
#include "cli.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelpcli
{

namespace
{

std::atomic<bool> g_bInterrupted{false};
int g_signalPipe[2] = {-1, -1};

extern "C" void OnSignal(int)
{
    const int savedErrno = errno;
    g_bInterrupted.store(true);
    const char byte = 1;
    [[maybe_unused]] ssize_t written = write(g_signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

bool Interrupted()
{
    return g_bInterrupted.load();
}

int SignalFd()
{
    return g_signalPipe[0];
}

bool MakePipe(int fds[2])
{
    return pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool InstallSignalHandlers()
{
    if (!MakePipe(g_signalPipe))
    {
        return false;
    }
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    // A closed output (`zelp read --count 0 | head -1`) ends the command
    // through a failed write instead of killing the process before
    // ZELPFree().
    ::signal(SIGPIPE, SIG_IGN);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0;
}

bool Pause(unsigned milliseconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!g_bInterrupted.load())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
        {
            return true;
        }
        pollfd fd = {g_signalPipe[0], POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left));
    }
    return false;
}

} // namespace zelpcli
