// Closing the port never waits for output the device has not taken.
//
// On the real driver a device that stops reading leaves the host side's
// output pending (cdc_acm keeps about 160 KB in flight), and the last close
// of the tty then waits for it for the port's closing wait, 30 s by default.
// An output flush does not help there (cdc_acm has nothing to flush; the
// pending bytes are in USB transfers), the port's closing-wait setting does.
// These tests fill the output and check that every path that closes the port
// ends within its usual time.  Runs inside the VM of tests/kernel/run.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "kernel_support.h"
#include "zelp.h"

namespace kernel
{
namespace
{

using e2e::Clock;
using e2e::SecondsSince;

// What ZELPFree takes when connected and what a failing ZELPConnect(-1, 1000)
// takes in all (its time-out, one search pass and its pause), each with
// generous margin; a closing wait makes either 30 s longer.
constexpr double kFreeWithin = 3.0;
constexpr double kConnectFailsWithin = 6.0;

// Output pending on the tty of `path` (TIOCOUTQ), through a second
// descriptor (its close is not the last one, so it does not wait).
int PendingOutput(const char* path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int pending = -1;
    if (::ioctl(fd, TIOCOUTQ, &pending) != 0)
        pending = -1;
    ::close(fd);
    return pending;
}

unsigned ClosingWait(int fd)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return 0;
    return serial.closing_wait;
}

bool SetClosingWait(int fd, unsigned closingWait)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return false;
    serial.closing_wait = static_cast<unsigned short>(closingWait);
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

class CloseTest : public KernelTest
{
  protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The check under way after an earlier ZELPFree would end a new
        // connection: wait until the monitor is idle.
        ASSERT_TRUE(WaitForNoChildFor(2s, 20s)) << "the monitor did not become idle";
        // Every test starts with the driver's own closing wait.
        const int fd = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        closingWait_ = ClosingWait(fd);
        ::close(fd);
        ASSERT_NE(closingWait_, 0u) << "TIOCGSERIAL failed on /dev/ttyACM0";
        ASSERT_NE(closingWait_, static_cast<unsigned>(ASYNC_CLOSING_WAIT_NONE))
            << "the port has no closing wait: a fresh node must have the driver's default";
    }

    void TearDown() override
    {
        if (!config_)
            return;
        ZELPFree();
        // Drops what the device has not read, with the old USB device.
        Replug();
    }

    // Sends 4 KB raw commands until the port takes no more; returns how many
    // bytes it took.
    static long FillThroughTheLibrary()
    {
        std::vector<unsigned char> chunk(4096, 0x5A);
        long taken = 0;
        for (int i = 0; i < 200; ++i)
        {
            const int result =
                ZELPSendCommand(chunk.data(), static_cast<int>(chunk.size()), nullptr, 0);
            if (result != 0)
                break;
            taken += static_cast<long>(chunk.size());
        }
        return taken;
    }

    // Runs `body` on a descriptor of /dev/ttyACM0 whose close does not wait:
    // the port's closing wait is switched off for it and restored after.
    template <typename F> void WithoutClosingWait(F body)
    {
        const int fd = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        ASSERT_TRUE(MakeRaw(fd));
        ASSERT_TRUE(SetClosingWait(fd, ASYNC_CLOSING_WAIT_NONE)) << std::strerror(errno);
        body(fd);
        ::close(fd);
        const int again = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(again, 0) << std::strerror(errno);
        ASSERT_TRUE(SetClosingWait(again, closingWait_));
        ::close(again);
    }

    unsigned closingWait_ = 0;
};

TEST_F(CloseTest, FreeDoesNotWaitForOutputTheDeviceHasNotTaken)
{
    ASSERT_EQ(ZELPConnect(0, 5000), 1);
    device().setReading(false);
    const long taken = FillThroughTheLibrary();
    const int pending = PendingOutput("/dev/ttyACM0");
    std::printf("the port took %ld bytes, %d pending\n", taken, pending);
    ASSERT_GT(pending, 0) << "no output pending: the test does not show the fault";

    const auto start = Clock::now();
    ZELPFree();
    const double took = SecondsSince(start);
    std::printf("ZELPFree took %.2f s\n", took);
    EXPECT_LT(took, kFreeWithin);
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
}

TEST_F(CloseTest, MonitorCloseAfterAnUnplugDoesNotWaitForPendingOutput)
{
    e2e::Reports::Get().Clear();
    ASSERT_TRUE(ZELPInit(e2e::Reports::Callback));
    ASSERT_TRUE(e2e::Reports::Get().WaitCount(1, 10));
    device().setReading(false);
    FillThroughTheLibrary();
    ASSERT_GT(PendingOutput("/dev/ttyACM0"), 0);

    const auto unplugged = Clock::now();
    Unplug();
    ASSERT_TRUE(e2e::Reports::Get().WaitCount(2, 40)) << e2e::Reports::Get().Pattern();
    const double noticed =
        std::chrono::duration<double>(e2e::Reports::Get().Snapshot()[1].when - unplugged).count();
    std::printf("unplug with pending output reported false after %.2f s\n", noticed);
    EXPECT_LT(noticed, UnplugNoticedWithin());
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
}

// A foreign device whose input is full: the probe's identity request stays
// pending, and the scan must still close the node without waiting.
TEST_F(CloseTest, ScanPastANodeWhoseDeviceDoesNotReadEndsInItsUsualTime)
{
    device().setForeign(true);
    device().setReading(false);
    // Fill the device's input through a descriptor of our own that may close
    // at once, then check that a request as short as the probe's now stays
    // pending.
    WithoutClosingWait(
        [](int fd)
        {
            std::vector<char> chunk(4096, 'x');
            const auto start = Clock::now();
            while (SecondsSince(start) < 5)
            {
                if (::write(fd, chunk.data(), chunk.size()) > 0)
                    continue;
                pollfd p{fd, POLLOUT, 0};
                if (::poll(&p, 1, 300) == 0)
                    break;
            }
        });
    if (HasFatalFailure())
        return;
    int pending = -1;
    WithoutClosingWait(
        [&](int fd)
        {
            ASSERT_EQ(::write(fd, "\x12\x55\xAA\x00\x00", 5), 5);
            std::this_thread::sleep_for(300ms);
            ASSERT_EQ(::ioctl(fd, TIOCOUTQ, &pending), 0);
        });
    if (HasFatalFailure())
        return;
    ASSERT_GT(pending, 0) << "the device took the request: the test does not show the fault";

    const auto start = Clock::now();
    EXPECT_EQ(ZELPConnect(-1, 1000), 0);
    const double took = SecondsSince(start);
    std::printf("a failing scan past the stuck node took %.2f s\n", took);
    EXPECT_LT(took, kConnectFailsWithin);
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
}

} // namespace
} // namespace kernel
