// library_user MODE ...: a program that uses the library the way real
// programs do, for the tests that must look at a whole process.
//
//   init-exit PORT        ZELPInitPort(PORT), then exit() at once: the static
//                         destructors and the unload must not wait.
//   stay PORT SECONDS     connects on PORT, then stays connected SECONDS
//                         between two marks (a waitid() for the process
//                         2147483647, which fails), then ZELPFree.  Exit 0
//                         when the connection held throughout.
//   read-without-stderr   closes descriptor 2 (after the library was loaded),
//                         connects on node 0 and reads once: 0 when a
//                         reading came.
//   stderr-copies         prints how many descriptors share the open file of
//                         descriptor 2.
//   exit-after-false      ZELPInit, prints "connected" at the true report and
//                         "disconnected" at the false one, then exit() once a
//                         byte (or the end) comes on standard input: what the
//                         library holds then is left to its static destructors.
#include <zelp.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace
{

std::mutex g_mutex;
std::condition_variable g_changed;
int g_trueReports = 0;
int g_falseReports = 0;

void OnReport(bool connected)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    (connected ? g_trueReports : g_falseReports)++;
    g_changed.notify_all();
}

void Mark()
{
    siginfo_t info;
    waitid(P_PID, INT_MAX, &info, WEXITED | WNOHANG);
}

int Stay(int port, int seconds)
{
    if (!ZELPInitPort(port, OnReport))
    {
        return 2;
    }
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        if (!g_changed.wait_for(lock, std::chrono::seconds(5), [] { return g_trueReports > 0; }))
        {
            return 1;
        }
    }
    Mark();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Mark();
    bool held;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        held = g_trueReports == 1 && g_falseReports == 0;
    }
    ZELPFree();
    return held ? 0 : 1;
}

int StderrCopies()
{
    struct stat err;
    if (fstat(STDERR_FILENO, &err) != 0)
    {
        return 2;
    }
    int copies = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr)
    {
        struct stat info;
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd != dirfd(dir) && fstat(fd, &info) == 0 &&
            info.st_dev == err.st_dev && info.st_ino == err.st_ino)
        {
            ++copies;
        }
    }
    if (dir != nullptr)
    {
        closedir(dir);
    }
    std::printf("%d\n", copies);
    return 0;
}

// Waits for `count` reports of one kind (at most `seconds`).
bool WaitReports(const int& reports, int count, int seconds)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, std::chrono::seconds(seconds),
                              [&] { return reports >= count; });
}

int ExitAfterFalse()
{
    if (!ZELPInit(OnReport) || !WaitReports(g_trueReports, 1, 10))
    {
        return 1;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    if (!WaitReports(g_falseReports, 1, 30))
    {
        return 1;
    }
    std::printf("disconnected\n");
    std::fflush(stdout);
    char go = 0;
    (void)!read(STDIN_FILENO, &go, 1);
    std::exit(0);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "init-exit" && argc == 3)
    {
        ZELPInitPort(std::atoi(argv[2]), nullptr);
        std::exit(0);
    }
    if (mode == "stay" && argc == 4)
    {
        return Stay(std::atoi(argv[2]), std::atoi(argv[3]));
    }
    if (mode == "read-without-stderr" && argc == 2)
    {
        close(STDERR_FILENO);
        const bool ok = ZELPConnect(0, 3000) == 1 &&
                        ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 0;
        ZELPFree();
        return ok ? 0 : 1;
    }
    if (mode == "stderr-copies" && argc == 2)
    {
        return StderrCopies();
    }
    if (mode == "exit-after-false" && argc == 2)
    {
        return ExitAfterFalse();
    }
    std::fprintf(stderr, "usage: library_user init-exit PORT | stay PORT SECONDS | "
                         "read-without-stderr | stderr-copies | exit-after-false\n");
    return 2;
}
