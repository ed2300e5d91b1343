// Shared fixture of the device tests: virtual nodes in the private /dev and
// the library's port state reset around every test.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Device.h"
#include "Protocol.h"
#include "zelpvdev/testing.h"

namespace devtest
{

using namespace std::chrono_literals;
using zelpvdev::Bytes;
using zelpvdev::Clock;
using Millis = std::chrono::milliseconds;

// Bound for things that should happen "at once"; generous for loaded
// machines and emulated targets.
constexpr auto kSoon = 5000ms;

template <typename F> Millis TimeOf(F&& f)
{
    auto t0 = Clock::now();
    f();
    return std::chrono::duration_cast<Millis>(Clock::now() - t0);
}

// Descriptors this process has open.
inline int OpenFdCount()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd"))
    {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n - 1; // the directory stream's own descriptor
}

// Descriptors of this process that refer to `target` (a /dev/pts/N path).
inline int FdsReferringTo(const std::string& target)
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd"))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
                continue;
            char link[256] = {};
            std::string p = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(p.c_str(), link, sizeof link - 1) > 0 && target == link)
                ++n;
        }
        closedir(d);
    }
    return n;
}

// True when two line settings are the same in every field a probe may touch.
inline bool SameLine(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && a.c_line == b.c_line && cfgetispeed(&a) == cfgetispeed(&b) &&
           cfgetospeed(&a) == cfgetospeed(&b) && std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

// Waits for input on the library's port.
inline bool PortHasInput(Millis timeout)
{
    pollfd p{g_hDevice.load(), POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1 && (p.revents & POLLIN);
}

class PortTest : public zelpvdev::PrivateDevTest
{
  protected:
    void SetUp() override
    {
        zelpvdev::PrivateDevTest::SetUp();
        if (IsSkipped())
            return;
        DeviceClose();
    }
    void TearDown() override
    {
        DeviceClose();
        ports_.clear();
    }

    zelpvdev::VirtualPort& Plug(int node,
                                zelpvdev::LineStart line = zelpvdev::LineStart::AcmDefault)
    {
        ports_.push_back(std::make_unique<zelpvdev::VirtualPort>(node, nullptr, true, line));
        return *ports_.back();
    }

    // Plugs a device in at `node` and connects the library to it the way a
    // scan does; the device's record starts empty afterwards.
    zelpvdev::VirtualPort& Connect(int node = 0)
    {
        auto& port = Plug(node);
        EXPECT_EQ(DoFindDevice(node), 1);
        EXPECT_NE(g_hDevice.load(), -1);
        port.device().clearLog();
        return port;
    }

    // Makes the device stop reading and fills the port until it has had no
    // output room for a while.
    static void FillPort(zelpvdev::Device& device)
    {
        device.setReading(false);
        std::vector<unsigned char> chunk(4096, 0x55);
        for (std::size_t total = 0; total < (64u << 20);)
        {
            ssize_t n = write(g_hDevice, chunk.data(), chunk.size());
            if (n > 0)
            {
                total += static_cast<std::size_t>(n);
                continue;
            }
            ASSERT_EQ(errno, EAGAIN);
            pollfd p{g_hDevice.load(), POLLOUT, 0};
            if (poll(&p, 1, 200) == 0)
                break;
        }
        // poll calls a pty full while it still takes a few bytes: fill the
        // rest byte by byte, until a write itself is refused.
        const unsigned char byte = 0x55;
        for (int i = 0; i < (1 << 20); ++i)
        {
            if (write(g_hDevice, &byte, 1) == -1)
            {
                ASSERT_EQ(errno, EAGAIN);
                return;
            }
        }
        FAIL() << "the port never ran out of output room";
    }

    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> ports_;
};

} // namespace devtest
