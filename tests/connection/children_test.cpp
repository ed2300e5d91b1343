// The library starts no process: a program that stays connected for ten
// seconds, traced by strace, forks, clones a process and execs nothing
// between the marks it sets once connected and before it stops.
#include "e2e_support.h"
#include "program_run.h"

#include <zelpvdev/testing.h>

#include <fstream>
#include <sstream>

namespace
{

using zelpvdev::VirtualPort;

// strace's path from PATH, "" when there is none.
std::string FindStrace()
{
    const char* path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
    {
        const std::string candidate = dir + "/strace";
        if (access(candidate.c_str(), X_OK) == 0)
        {
            return candidate;
        }
    }
    return "";
}

// The system calls strace saw between the two marks that start a process.
std::vector<std::string> ProcessStartsBetweenMarks(const std::string& trace)
{
    std::istringstream lines(trace);
    std::string line;
    int marks = 0;
    std::vector<std::string> starts;
    while (std::getline(lines, line))
    {
        if (line.find("waitid(P_PID, 2147483647") != std::string::npos)
        {
            ++marks;
            continue;
        }
        if (marks != 1)
        {
            continue;
        }
        const bool newThread = line.find("CLONE_THREAD") != std::string::npos;
        for (const char* call : {"fork(", "vfork(", "execve(", "execveat(", "clone(", "clone3("})
        {
            const size_t at = line.find(call);
            const bool whole = at != std::string::npos && (at == 0 || line[at - 1] == ' ');
            const bool clone = std::string(call).rfind("clone", 0) == 0;
            if (whole && !(clone && newThread))
            {
                starts.push_back(line);
            }
        }
    }
    EXPECT_EQ(marks, 2) << "the program did not set both marks:\n" << trace;
    return starts;
}

class Children : public zelpvdev::PrivateDevTest
{
};

TEST_F(Children, TenSecondsConnectedStartNoProcess)
{
    if (kTestEmulator[0] != nullptr)
    {
        GTEST_SKIP() << "native only: strace is the build machine's, it cannot start a program "
                        "of this target (nor trace one under qemu without tracing qemu)";
    }
    const std::string strace = FindStrace();
    if (strace.empty())
    {
        GTEST_SKIP() << "strace is not installed (Debian package strace)";
    }
    VirtualPort port(0);
    char dir[] = "/tmp/zelp-strace-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string output = std::string(dir) + "/trace";
    // LeakSanitizer cannot run under ptrace; it is not what is looked at here.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    const e2e::ProgramRun run = e2e::RunProgram({strace, "-f", "-qq", "-e", "trace=%process", "-o",
                                                 output, ZELP_LIBRARY_USER, "stay", "0", "10"});
    unsetenv("ASAN_OPTIONS");
    std::ifstream in(output);
    std::stringstream trace;
    trace << in.rdbuf();
    unlink(output.c_str());
    rmdir(dir);
    EXPECT_EQ(run.status, 0) << "the connection did not hold: " << run.err;
    const std::vector<std::string> starts = ProcessStartsBetweenMarks(trace.str());
    EXPECT_TRUE(starts.empty()) << starts.size()
                                << " processes started, the first: " << starts.front();
}

} // namespace
