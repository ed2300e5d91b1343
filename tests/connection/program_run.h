// Runs a program of the tests in a process of its own (through the
// emulator of a cross build) and collects what it writes.
#pragma once

#include "e2e_support.h"
#include "test_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace e2e
{

// Starts a program as a child process, gathers its standard output and standard error through two
// pipes until both end or the time runs out, then reaps the child and returns text, exit status
// and run time. The caller blocks throughout. One poll loop drains both pipes, so a child that
// fills one while the other is quiet does not stall.
struct ProgramRun
{
    int status = -1; // exit status; -1 when killed or ended by a signal
    std::string out;
    std::string err;
    double seconds = 0;
};

struct ProgramOptions
{
    const char* debug = nullptr; // ZELP_DEBUG, nullptr: unset
    bool closeStderr = false;    // start it without a descriptor 2
    double timeoutSeconds = 30;  // killed after that
};

inline ProgramRun RunProgram(const std::vector<std::string>& args,
                             const ProgramOptions& options = ProgramOptions())
{
    std::vector<const char*> argv;
    for (const char* const* word = kTestEmulator; *word != nullptr; ++word)
    {
        argv.push_back(*word);
    }
    for (const std::string& arg : args)
    {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    ProgramRun run;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
    {
        return run;
    }
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0)
    {
        // The copies made by dup2 do not carry O_CLOEXEC, so they survive execv while the original
        // pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        if (options.closeStderr)
        {
            close(STDERR_FILENO);
        }
        else
        {
            dup2(err[1], STDERR_FILENO);
        }
        if (options.debug != nullptr)
        {
            setenv("ZELP_DEBUG", options.debug, 1);
        }
        else
        {
            unsetenv("ZELP_DEBUG");
        }
        execv(argv[0], const_cast<char* const*>(argv.data()));
        // Reached only when execv fails; the caller then sees status 127.
        _exit(127);
    }
    // While the parent held these write ends, the reads below would never see end of file.
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    bool killed = false;
    while (fds[0].fd != -1 || fds[1].fd != -1)
    {
        const double left = options.timeoutSeconds - SecondsSince(start);
        if (left <= 0)
        {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        // The added 1 rounds up: 0.4 ms left becomes a wait of 1 ms, not a busy loop of zero
        // waits.
        if (poll(fds, 2, static_cast<int>(left * 1000) + 1) <= 0)
        {
            continue;
        }
        for (int i = 0; i < 2; ++i)
        {
            if (fds[i].fd == -1 || fds[i].revents == 0)
            {
                continue;
            }
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
            if (n <= 0)
            {
                // poll skips negative descriptors, and the loop ends once both are -1; out and err
                // keep the real numbers for closing.
                fds[i].fd = -1;
                continue;
            }
            (i == 0 ? run.out : run.err).append(buffer, static_cast<size_t>(n));
        }
    }
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.seconds = SecondsSince(start);
    run.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace e2e
