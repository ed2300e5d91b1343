// The node kept through a carrier drop on the real cdc_acm driver: the
// library keeps a descriptor for it while the device side is closed, and lets
// it go at once on an unplug, at ZELPFree and at exit, after its time, and
// when the device that comes back is not to be kept.  No child inherits the
// descriptor.  Runs inside the VM of tests/kernel/run.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kernel_support.h"
#include "zelp.h"

extern char** environ;

namespace kernel
{
namespace
{

using e2e::Clock;
using e2e::Reports;
using e2e::SecondsSince;

// The kept descriptor's close takes a few milliseconds; an unplug's hang-up
// reaches it a few milliseconds after the unbind.
constexpr double kLetGoWithin = 0.4;

class CarrierTest : public KernelTest
{
  protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        Reports::Get().Clear();
    }

    void TearDown() override
    {
        if (!config_)
            return;
        ZELPFree();
        ZELPSetSerialFilter(nullptr);
        ZELPSetUsbFilter(nullptr);
        if (carrierDown_)
            gadget().RaiseCarrier();
    }

    // ZELPInit through the scan, then the true report.
    void Connect()
    {
        ASSERT_TRUE(ZELPInit(Reports::Callback));
        ASSERT_TRUE(Reports::Get().WaitCount(1, 10)) << "no connection report";
        ASSERT_TRUE(Reports::Get().Snapshot()[0].connected);
    }

    // Drops the carrier of the connection Connect() made; returns once the
    // false report has come and the library keeps the node.
    void DropAndWaitKept()
    {
        gadget().DropCarrier();
        carrierDown_ = true;
        ASSERT_TRUE(Reports::Get().WaitCount(2, 5)) << "no report after the carrier drop";
        ASSERT_FALSE(Reports::Get().Snapshot()[1].connected);
        // Kept once a search pass has ended on it: a filter set from now on
        // is the next pass's, the one that sees the carrier's return.
        ASSERT_TRUE(WaitUntil([] { return Status().nResult == ZELP_SEARCH_NO_CARRIER; }, 5))
            << "result " << Status().nResult;
        ASSERT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"})
            << "the node was not kept";
        ASSERT_EQ(LockFilePid(), static_cast<int>(::getpid()));
    }

    void RaiseCarrier()
    {
        ASSERT_TRUE(gadget().RaiseCarrier().has_value()) << "the device side did not open again";
        carrierDown_ = false;
    }

    // True once the library holds nothing of the node: no descriptor, no
    // lock file.
    static bool LetGo() { return AcmDescriptors().empty() && LockFilePid() == 0; }

    static ZELP_SEARCH_STATUS Status()
    {
        ZELP_SEARCH_STATUS status{};
        ZELPGetSearchStatus(&status);
        return status;
    }

    bool carrierDown_ = false;
};

TEST_F(CarrierTest, AnUnplugWhileKeptLetsTheNodeGoAtOnceAndTheDeviceComesBackOnNodeZero)
{
    Connect();
    DropAndWaitKept();
    if (HasFatalFailure())
        return;
    // The device side is closed: nothing of it to hang up.
    udc_->Unplug();
    ASSERT_TRUE(WaitForAcmNodes({}, 3s)) << "a node stayed after the unplug";
    EXPECT_TRUE(WaitUntil(LetGo, kLetGoWithin)) << Join(AcmDescriptors());
    RaiseCarrier();
    // A descriptor still open at the plug-in would keep node 0 taken.
    Plug({"/dev/ttyACM0"});
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(Reports::Get().WaitCount(3, 10)) << Reports::Get().Pattern();
    EXPECT_EQ(Reports::Get().Pattern(), "TFT");
}

TEST_F(CarrierTest, FreeWhileKeptLetsTheNodeGo)
{
    Connect();
    DropAndWaitKept();
    if (HasFatalFailure())
        return;
    ZELPFree();
    EXPECT_TRUE(LetGo()) << Join(AcmDescriptors());
    EXPECT_FALSE(NodeLockedElsewhere());
    RaiseCarrier();
    EXPECT_FALSE(Reports::Get().WaitCount(3, 1)) << Reports::Get().Pattern();
}

// After its time the node is let go and the ordinary search takes over: it
// probes the node again (no answer while the carrier is down) and finds the
// device after the carrier's return.
TEST_F(CarrierTest, TheNodeIsLetGoAfterItsTimeAndTheSearchGoesOn)
{
    Connect();
    const auto dropped = Clock::now();
    DropAndWaitKept();
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(WaitUntil(LetGo, 15)) << "still kept: " << Join(AcmDescriptors());
    const double kept = SecondsSince(dropped);
    std::printf("kept for %.2f s\n", kept);
    EXPECT_GT(kept, 9.5);
    EXPECT_TRUE(WaitUntil([] { return Status().nResult == ZELP_SEARCH_NO_ANSWER; }, 5))
        << "result " << Status().nResult;
    RaiseCarrier();
    ASSERT_TRUE(Reports::Get().WaitCount(3, 10)) << Reports::Get().Pattern();
    EXPECT_EQ(Reports::Get().Pattern(), "TFT");
}

// What comes back on the kept node passes the same checks as any probe; a
// device that is not kept gets its node let go, and the search goes on.
struct RejectCase
{
    const char* name;
    std::function<void(zelpvdev::Device&)> whileDown;
    int result; // the search's result after the return
};

class CarrierRejectTest : public CarrierTest, public ::testing::WithParamInterface<RejectCase>
{
};

TEST_P(CarrierRejectTest, WhatComesBackIsProbedAsAnyNodeAndLetGoWhenNotKept)
{
    // The serial filter names the device that connects first.
    ASSERT_TRUE(ZELPSetSerialFilter("TAV0517-220042"));
    Connect();
    DropAndWaitKept();
    if (HasFatalFailure())
        return;
    GetParam().whileDown(device());
    RaiseCarrier();
    EXPECT_TRUE(WaitUntil(LetGo, 2)) << Join(AcmDescriptors());
    const int expected = GetParam().result;
    EXPECT_TRUE(WaitUntil([expected] { return Status().nResult == expected; }, 3))
        << "result " << Status().nResult;
    EXPECT_FALSE(Reports::Get().WaitCount(3, 0.5)) << Reports::Get().Pattern();
}

zelpvdev::Bytes OtherDevice()
{
    zelpvdev::Bytes block = zelpvdev::defaultIdentityBlock();
    block[10] = 0x07;
    return block;
}

INSTANTIATE_TEST_SUITE_P(
    Kernel, CarrierRejectTest,
    ::testing::Values(RejectCase{"AnotherSerialNumber",
                                 [](zelpvdev::Device& device)
                                 { device.setIdentity(OtherDevice()); },
                                 ZELP_SEARCH_OTHER_SERIAL},
                      RejectCase{"NoAnswer",
                                 [](zelpvdev::Device& device)
                                 { device.setIdentityFault(zelpvdev::IdentityFault::Silent); },
                                 ZELP_SEARCH_NO_ANSWER},
                      // Never opened under a filter that leaves it out: let go at the next pass.
                      RejectCase{"UsbFilter",
                                 [](zelpvdev::Device&)
                                 { ASSERT_TRUE(ZELPSetUsbFilter("dead:beef")); },
                                 ZELP_SEARCH_FILTERED}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `argv` through posix_spawn, which runs no fork handler: only
// close-on-exec keeps a descriptor out of the program.  Its exit status.
int Spawn(const std::vector<const char*>& argv)
{
    std::vector<char*> args;
    for (const char* arg : argv)
        args.push_back(const_cast<char*>(arg));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(CarrierTest, NoChildHoldsTheKeptDescriptor)
{
    Connect();
    DropAndWaitKept();
    if (HasFatalFailure())
        return;
    // A forked child closes its copy; the node stays locked by the parent's.
    e2e::RunInChild([] { EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors()); });
    EXPECT_EQ(Spawn({"/bin/sh", "-c", "ls -l /proc/$$/fd | grep -q ttyACM && exit 1; exit 0"}), 0)
        << "an executed program holds the kept descriptor";
    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"});
    EXPECT_TRUE(NodeLockedElsewhere());
    RaiseCarrier();
    ASSERT_TRUE(Reports::Get().WaitCount(3, kCarrierBackWithin + 1)) << Reports::Get().Pattern();
    EXPECT_TRUE(Reports::Get().Snapshot()[2].connected);
}

// A process that exits while its library keeps the node (no ZELPFree)
// leaves no lock file behind.
TEST_F(CarrierTest, ExitWhileKeptRemovesTheLockFile)
{
    int input[2];
    int output[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    char program[] = ZELP_LIBRARY_USER;
    char mode[] = "exit-after-false";
    char* args[] = {program, mode, nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    FILE* lines = ::fdopen(output[0], "r");
    char line[64] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, lines) != nullptr) << "the program did not connect";
    EXPECT_STREQ(line, "connected\n");
    gadget().DropCarrier();
    carrierDown_ = true;
    ASSERT_TRUE(std::fgets(line, sizeof line, lines) != nullptr) << "no false report";
    EXPECT_STREQ(line, "disconnected\n");
    // The hung-up descriptor is kept as it is until the search's first look
    // opens the node anew, a moment after the false report.
    const std::vector<std::string> kept{"/dev/ttyACM0"};
    EXPECT_TRUE(WaitUntil([pid, &kept] { return AcmDescriptors(pid) == kept; }, 2)) << "not kept";
    EXPECT_EQ(LockFilePid(), pid);

    ::close(input[1]); // exit now
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(LockFilePid(), 0) << "the lock file outlived the process";
    std::fclose(lines);
}

} // namespace
} // namespace kernel
