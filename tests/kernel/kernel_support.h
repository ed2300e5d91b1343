// Fixture of the tests on the real kernel driver: skips outside the VM of
// tests/kernel/run, serves a fresh emulated device on the gadget's device
// side for every test and starts every test with the device plugged in as
// /dev/ttyACM0 and no descriptor of this process on it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gadget.h"
#include "zelpvdev/device.h"

namespace kernel
{

using namespace std::chrono_literals;

#define KERNEL_SKIP_MESSAGE "not inside the kernel test VM (run it through tests/kernel/run)"

// A hang-up of the port (an unplug, a carrier drop) ends the connection at
// once: the false report comes within this many seconds.
constexpr double kHangUpNoticedWithin = 0.4;
// After a carrier drop the node stays the library's, and the device is
// probed on it the moment the device side opens again: the true report comes
// well within one search pass (the pause alone is a second).
constexpr double kCarrierBackWithin = 0.4;

// Polls `done` every 5 ms until it holds or `seconds` have passed.
template <typename Predicate> bool WaitUntil(Predicate done, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The pid in the lock file of /dev/`node` in the VM's private lock folder,
// 0 when there is none.
inline int LockFilePid(const std::string& node = "ttyACM0")
{
    std::ifstream file("/run/lock/LCK.." + node);
    int pid = 0;
    return file >> pid ? pid : 0;
}

// True when another open of `path` is refused the exclusive lock (flock):
// someone holds the node.
inline bool NodeLockedElsewhere(const char* path = "/dev/ttyACM0")
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return refused;
}

class KernelTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        config_ = GadgetConfig::FromEnvironment();
        if (!config_)
            GTEST_SKIP() << KERNEL_SKIP_MESSAGE;
        udc_ = std::make_unique<Udc>(config_->udcFile, config_->udcName);
        // One device side for the whole program, opened once: closing it is a
        // carrier drop, which cdc_acm turns into a hang-up of the next host
        // descriptor (see gadget.h).  Each test gets the default behaviour.
        static std::unique_ptr<GadgetDevice> shared;
        const bool first = !shared;
        if (first)
            shared = std::make_unique<GadgetDevice>(config_->tty);
        gadget_ = shared.get();
        ResetDevice(gadget_->device());
        // The first test of a program, and one after a test that left the
        // device on another node or unplugged, starts with a fresh plug: with
        // no descriptor held the device is node 0 again, and what an earlier
        // program left in flight (data, a carrier drop) is gone with the old
        // USB device.
        if (first || !WaitForAcmNodes({"/dev/ttyACM0"}, 200ms))
            Replug();
    }

    // Unplugs (if plugged) and plugs in again as /dev/ttyACM0.
    void Replug()
    {
        if (!AcmNodes().empty())
            Unplug();
        if (!HasFatalFailure())
            Plug({"/dev/ttyACM0"});
    }

    zelpvdev::Device& device() { return gadget_->device(); }
    GadgetDevice& gadget() { return *gadget_; }

    // Unplugs the gadget; returns once the node has gone and the device side
    // is served again (it is hung up by the unplug).
    void Unplug()
    {
        const unsigned hangups = gadget_->hangups();
        udc_->Unplug();
        ASSERT_TRUE(WaitForAcmNodes({}, 3s)) << "a node stayed after the unplug";
        ASSERT_TRUE(gadget_->waitServedAfterHangups(hangups + 1, 3s))
            << "the device side was not hung up by the unplug, or did not open again";
    }

    // Plugs the gadget in and waits until the nodes are `expected`.
    void Plug(const std::vector<std::string>& expected)
    {
        udc_->Plug();
        ASSERT_TRUE(WaitForAcmNodes(expected, 10s))
            << "nodes after the plug: " << Join(AcmNodes()) << ", expected " << Join(expected);
    }

    static std::string Join(const std::vector<std::string>& items)
    {
        std::string text = "{";
        for (const std::string& item : items)
            text += (text.size() > 1 ? ", " : "") + item;
        return text + "}";
    }

    static void ResetDevice(zelpvdev::Device& device)
    {
        device.setIdentity(zelpvdev::defaultIdentityBlock());
        device.setIdentityFault(zelpvdev::IdentityFault::None);
        device.setReadingReply(zelpvdev::defaultReadingReply());
        device.setRawHandler(nullptr);
        device.setInterceptor(nullptr);
        device.setReplyShape({});
        device.setForeign(false);
        device.setReading(true);
        device.clearLog();
    }

    std::optional<GadgetConfig> config_;
    std::unique_ptr<Udc> udc_;
    GadgetDevice* gadget_ = nullptr;
};

} // namespace kernel
