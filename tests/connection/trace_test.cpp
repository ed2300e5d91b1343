// The ZELP_DEBUG trace, seen from the standard error of a program that
// connects and reads once.
#include "e2e_support.h"
#include "program_run.h"

#include <zelpvdev/testing.h>

#include "test_emulator.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <string>
#include <vector>

namespace
{

using zelpvdev::VirtualPort;

struct ProgramRun
{
    // Stays -1 when the pipe cannot be made, and is -1 again when a signal ended the child, so
    // neither case passes for an exit code.
    int status = -1;
    std::string err;
};

// Runs connect_once 0 3000 read with ZELP_DEBUG set to `debug` (nullptr:
// unset) and collects its standard error.
ProgramRun ConnectOnce(const char* debug)
{
    std::vector<const char*> argv;
    for (const char* const* word = kTestEmulator; *word != nullptr; ++word)
    {
        argv.push_back(*word);
    }
    // execv needs the closing null pointer. With no emulator words before it, the program itself
    // is argv[0].
    argv.insert(argv.end(), {ZELP_CONNECT_ONCE, "0", "3000", "read", nullptr});
    int fds[2];
    ProgramRun run;
    // Close-on-exec keeps both original pipe ends out of the program. The copy that dup2 makes on
    // descriptor 2 does not inherit the flag and survives execv.
    if (pipe2(fds, O_CLOEXEC) != 0)
    {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0)
    {
        dup2(fds[1], STDERR_FILENO);
        if (debug != nullptr)
        {
            setenv("ZELP_DEBUG", debug, 1);
        }
        else
        {
            unsetenv("ZELP_DEBUG");
        }
        execv(argv[0], const_cast<char* const*>(argv.data()));
        // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
        // from the test process, and 127 differs from the 0 and 1 the tests expect.
        _exit(127);
    }
    // While the parent held a write end itself, the loop below would never see end of file.
    close(fds[1]);
    char buffer[4096];
    ssize_t n;
    // Read to the end before waitpid: a child with more output than the pipe holds would block in
    // its write while the parent waited for its exit.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
    {
        run.err.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class Trace : public zelpvdev::PrivateDevTest
{
};

TEST_F(Trace, OnItTellsEachProbeConnectionChangeAndExchange)
{
    VirtualPort port(0);
    const ProgramRun run = ConnectOnce("1");
    ASSERT_EQ(run.status, 0) << run.err;
    // Fragments, because the times between them vary. Each is searched from the start of the text,
    // so their order is not checked.
    for (const char* line :
         {"zelp: identity: sent 12 55 AA 00 00 | received 01 02 03 04 05 54 41 56",
          "(64 bytes) | result device in ", "zelp: probe /dev/ttyACM0: kept, the device answered",
          "zelp: connected", "zelp: reading: sent 14 | received 14 01 02 03 04 05",
          "| result 0 (a reading) in ", "zelp: disconnected"})
    {
        EXPECT_NE(run.err.find(line), std::string::npos) << "missing: " << line << "\n" << run.err;
    }
    // Every line is one event with its time and thread.
    size_t start = 0;
    while (start < run.err.size())
    {
        const size_t end = run.err.find('\n', start);
        const std::string line = run.err.substr(start, end - start);
        EXPECT_EQ(line.front(), '[') << line;
        EXPECT_NE(line.find("] zelp: "), std::string::npos) << line;
        // A last line without a newline gives npos: substr stops at the end of the text, and start
        // becomes the size, which ends the loop.
        start = end == std::string::npos ? run.err.size() : end + 1;
    }
}

TEST_F(Trace, ProbesOfOtherNodesSayWhyTheyWereRejected)
{
    VirtualPort foreign(0, nullptr, false);
    // Set before plug(), so that the very first identity request already meets the wrong
    // signature.
    foreign.device().setIdentityFault(zelpvdev::IdentityFault::WrongSignature);
    foreign.plug();
    const ProgramRun run = ConnectOnce("1");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("probe /dev/ttyACM0: rejected, wrong answer"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("search: no device (1 nodes"), std::string::npos) << run.err;
}

TEST_F(Trace, OffItWritesNothing)
{
    VirtualPort port(0);
    // Unset, "0" and empty all mean off. The cast gives the list one element type, which a bare
    // nullptr beside string literals would not.
    for (const char* debug : {static_cast<const char*>(nullptr), "0", ""})
    {
        const ProgramRun run = ConnectOnce(debug);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.err, "") << "ZELP_DEBUG=" << (debug != nullptr ? debug : "(unset)");
    }
}

// The trace goes to the standard error the process had at load, through a
// duplicate made then; nothing of it reaches a port that takes descriptor 2
// later, and a process without a descriptor 2 at load has no trace.
void ExpectOnlyRequestsReached(const zelpvdev::Device& device)
{
    // Trace text written to the port would show up here as a request of another kind.
    for (const zelpvdev::Bytes& request : device.requests())
    {
        const zelpvdev::RequestKind kind = zelpvdev::classify(request);
        EXPECT_TRUE(kind == zelpvdev::RequestKind::Identity ||
                    kind == zelpvdev::RequestKind::Reading)
            << "the device received " << zelpvdev::toHex(request);
    }
}

TEST_F(Trace, NoDescriptor2AtLoadMeansNoTrace)
{
    VirtualPort port(0);
    e2e::ProgramOptions options;
    options.debug = "1";
    // A later open takes the lowest free number, so the port itself may become descriptor 2, and a
    // trace written to 2 would go to the device.
    options.closeStderr = true;
    const e2e::ProgramRun run = e2e::RunProgram({ZELP_CONNECT_ONCE, "0", "3000", "read"}, options);
    EXPECT_EQ(run.status, 0);
    ExpectOnlyRequestsReached(port.device());
}

TEST_F(Trace, ADescriptor2ClosedAfterLoadStillGetsNoLineOfTheTrace)
{
    VirtualPort port(0);
    e2e::ProgramOptions options;
    options.debug = "1";
    const e2e::ProgramRun run =
        e2e::RunProgram({ZELP_LIBRARY_USER, "read-without-stderr"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    ExpectOnlyRequestsReached(port.device());
    EXPECT_NE(run.err.find("zelp: reading: sent 14"), std::string::npos)
        << "the trace did not go to the standard error of the load:\n"
        << run.err;
}

// Only a trace that is on holds a duplicate of standard error (which would
// keep a pipe open).
TEST_F(Trace, ADuplicateOfStandardErrorOnlyWhileOn)
{
    for (const char* debug : {static_cast<const char*>(nullptr), "1"})
    {
        e2e::ProgramOptions options;
        options.debug = debug;
        const e2e::ProgramRun run = e2e::RunProgram({ZELP_LIBRARY_USER, "stderr-copies"}, options);
        EXPECT_EQ(run.status, 0);
        // With the trace off only descriptor 2 itself is counted; with it on, the duplicate makes
        // two.
        EXPECT_EQ(run.out, debug == nullptr ? "1\n" : "2\n")
            << "ZELP_DEBUG=" << (debug != nullptr ? debug : "(unset)");
    }
}

} // namespace
