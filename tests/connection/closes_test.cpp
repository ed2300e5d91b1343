// Closes that wait, handed to threads of their own (a lingering socket
// stands in for a port whose device stopped reading: stuck_close.h).
#include "e2e_support.h"
#include "stuck_close.h"
#include "test_emulator.h"

#include "BackgroundClose.h"

#include <sys/wait.h>

#include <fstream>

namespace
{

using e2e::Bound;
using e2e::Clock;
using e2e::Holds;
using e2e::MillisecondsSince;
using e2e::StuckClose;
using e2e::WaitReleased;

class BackgroundCloses : public ::testing::Test
{
  protected:
    void TearDown() override { SetBackgroundCloseSlots(16); }
};

// The hand-over returns once the thread has begun the close: a fork right
// after it never copies the descriptor into the child (which would then be
// the node's last closer on the real driver).
TEST_F(BackgroundCloses, AHandedOverDescriptorIsNotCopiedIntoAChild)
{
    for (int round = 0; round < 4; ++round)
    {
        StuckClose socket(2);
        ASSERT_TRUE(CloseInBackground(socket.fd()));
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0)
        {
            _exit(Holds(socket) ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << round << ": the child was copied the descriptor";
    }
}

// With every slot taken, a close waits in the table without holding its
// caller; the first thread that is free takes it.
TEST_F(BackgroundCloses, AFullTableHoldsNoCaller)
{
    SetBackgroundCloseSlots(1);
    StuckClose first(2);
    StuckClose second(2);
    auto start = Clock::now();
    ASSERT_TRUE(CloseInBackground(first.fd()));
    ASSERT_TRUE(CloseInBackground(second.fd()));
    EXPECT_LT(MillisecondsSince(start), Bound(200).count()) << "a hand-over waited for a close";
    EXPECT_FALSE(Holds(first));
    EXPECT_TRUE(Holds(second)) << "the second close did not wait for a free slot";
    // The first close lingers its 2 s, then its thread takes the second.
    EXPECT_TRUE(WaitReleased(second, 10.0 * ZELP_TEST_TIME_FACTOR));
}

TEST_F(BackgroundCloses, TheClosingThreadBlocksTheApplicationsSignals)
{
    if (kUnderQemu)
    {
        GTEST_SKIP() << "native only: qemu-user keeps a guest thread's signal mask to itself, "
                        "/proc shows the emulator's own";
    }
    StuckClose socket(3);
    const std::vector<pid_t> before = e2e::ThreadIds();
    ASSERT_TRUE(CloseInBackground(socket.fd()));
    std::vector<pid_t> added;
    const std::vector<pid_t> after = e2e::ThreadIds();
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << "one closing thread";
    std::ifstream status("/proc/self/task/" + std::to_string(added[0]) + "/status");
    std::string line;
    uint64_t mask = 0;
    while (std::getline(status, line))
    {
        if (line.rfind("SigBlk:", 0) == 0)
        {
            mask = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    for (const int signal : {SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGALRM, SIGRTMIN})
    {
        EXPECT_NE(mask >> (signal - 1) & 1u, 0u) << "signal " << signal << " open";
    }
    EXPECT_EQ(mask >> (SIGSEGV - 1) & 1u, 0u) << "SIGSEGV blocked";
}

} // namespace
