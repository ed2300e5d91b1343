// Closing the port never waits for output the device has not taken.
//
// On the real driver a device that stops reading leaves the host side's
// output pending (cdc_acm keeps about 160 KB in flight), and the last close
// of the tty then waits for it for the port's closing wait, 30 s by default.
// An output flush does not help there (cdc_acm has nothing to flush; the
// pending bytes are in USB transfers), the port's closing-wait setting does.
// These tests fill the output and check that every path that closes the port
// ends within its usual time.  They run as root, where the library switches
// the closing wait off; kernel_close_user_test runs the library as an
// ordinary user.  Runs inside the VM of tests/kernel/run.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "close_support.h"
#include "e2e_support.h"
#include "kernel_support.h"
#include "zelp.h"

namespace kernel
{
namespace
{

using e2e::Clock;
using e2e::SecondsSince;

class CloseTest : public KernelTest
{
  protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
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

TEST_F(CloseTest, EndAfterAnUnplugDoesNotWaitForPendingOutput)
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
    EXPECT_LT(noticed, kHangUpNoticedWithin);
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
}

// A foreign device whose input is full: the probe's identity request stays
// pending, and the scan must still close the node without waiting.
TEST_F(CloseTest, ScanPastANodeWhoseDeviceDoesNotReadEndsInItsUsualTime)
{
    device().setForeign(true);
    device().setReading(false);
    // Fill the device's input, then check that a request as short as the
    // probe's now stays pending.
    std::string error;
    const int pending = FillDeviceInput(closingWait_, error);
    ASSERT_TRUE(error.empty()) << error;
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
