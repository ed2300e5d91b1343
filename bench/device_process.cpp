/*
 * Runs a virtual device in a child process whose life is tied to two pipes. The constructor starts
 * this same executable and blocks until the child sends one ready byte or its end of the pipe
 * closes. The destructor closes the child's stdin, which ends the read loop in ServeDevice, and
 * then waits for the child.
 */
#include "device_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "fixture.h"

extern char** environ;

namespace bench
{

DeviceProcess::DeviceProcess(int node)
{
    int toChild[2];
    int fromChild[2];
    // O_CLOEXEC keeps the parent's pipe ends out of the child, which would otherwise hold its own
    // stdin open and never see it close.
    if (pipe2(toChild, O_CLOEXEC) != 0)
        return;
    if (pipe2(fromChild, O_CLOEXEC) != 0)
    {
        close(toChild[0]);
        close(toChild[1]);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
    std::string exe = "/proc/self/exe";
    std::string arg = "--zelp_serve=" + std::to_string(node);
    char* argv[] = {exe.data(), arg.data(), nullptr};
    if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, environ) != 0)
        pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(toChild[0]);
    close(fromChild[1]);
    toChild_ = toChild[1];
    char c = 0;
    ready_ = pid_ > 0 && read(fromChild[0], &c, 1) == 1 && c == 'R';
    close(fromChild[0]);
}

DeviceProcess::~DeviceProcess()
{
    if (toChild_ != -1)
        close(toChild_);
    if (pid_ > 0)
        waitpid(pid_, nullptr, 0);
}

int ServeDevice(int node)
{
    try
    {
        zelpvdev::VirtualPort port(node);
        if (write(1, "R", 1) != 1)
            return 1;
        char c;
        while (read(0, &c, 1) > 0)
        {
        }
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zelp_bench: cannot serve node %d: %s\n", node, e.what());
        return 1;
    }
    return 0;
}

} // namespace bench
