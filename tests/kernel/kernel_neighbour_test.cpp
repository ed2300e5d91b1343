// Other programs' nodes on the real cdc_acm driver: exclusive mode holds, the
// USB filter lets the gadget's ids through and keeps other ids off, and, as
// an ordinary user, the kernel's own new node (root, 0600) is used as soon as
// it is made accessible.  Runs inside the VM of tests/kernel/run.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "kernel_support.h"
#include "user_side.h"
#include "zelp.h"

namespace kernel
{
namespace
{

using e2e::Clock;
using e2e::SecondsSince;

std::string ReadAttribute(const std::string& path)
{
    std::ifstream in(path);
    std::string value;
    in >> value;
    return value;
}

// "vvvv:pppp" of the USB device behind /dev/ttyACM0, from sysfs.
std::string GadgetIds()
{
    const std::string dir = "/sys/class/tty/ttyACM0/device/../";
    return ReadAttribute(dir + "idVendor") + ":" + ReadAttribute(dir + "idProduct");
}

class KernelNeighbour : public KernelTest
{
  protected:
    void TearDown() override
    {
        if (!config_)
            return;
        ZELPFree();
        ZELPSetUsbFilter(nullptr);
    }
};

TEST_F(KernelNeighbour, ANodeInExclusiveModeIsLeftAlone)
{
    const int holder = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    ASSERT_TRUE(MakeRaw(holder));
    ASSERT_EQ(::ioctl(holder, TIOCEXCL), 0) << std::strerror(errno);
    termios before{};
    ASSERT_EQ(::tcgetattr(holder, &before), 0);

    // As root, whose open passes exclusive mode.
    EXPECT_EQ(ZELPConnect(0, 1500), 0);
    ZELP_SEARCH_DETAILS details{};
    details.nSize = sizeof(details);
    ASSERT_EQ(ZELPGetSearchDetails(&details), 1);
    EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_BUSY);
    EXPECT_EQ(details.nHolderKind, ZELP_HOLDER_EXCLUSIVE);
    ZELP_PORT_DETAILS port{};
    port.nSize = sizeof(port);
    ASSERT_EQ(ZELPProbePort(0, &port), 1);
    EXPECT_EQ(port.Info.nState, ZELP_PORT_BUSY);
    EXPECT_EQ(port.nHolderKind, ZELP_HOLDER_EXCLUSIVE);

    termios after{};
    ASSERT_EQ(::tcgetattr(holder, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(device().receivedBytes(), 0u) << "a byte reached the node in exclusive mode";
    ::close(holder);

    // Once the holder has gone the node is the library's again.
    EXPECT_EQ(ZELPConnect(0, 5000), 1);
}

TEST_F(KernelNeighbour, TheUsbFilterPassesTheGadgetsIdsAndKeepsOthersOff)
{
    const std::string ids = GadgetIds();
    ASSERT_EQ(ids.size(), 9u) << "no USB ids in sysfs: " << ids;
    ASSERT_TRUE(ZELPSetUsbFilter(("1209:0001," + ids).c_str()));
    EXPECT_EQ(ZELPConnect(-1, 5000), 1);
    ZELPFree();
    device().clearLog();

    ASSERT_TRUE(ZELPSetUsbFilter("1209:0001"));
    EXPECT_EQ(ZELPConnect(-1, 1500), 0);
    ZELP_SEARCH_STATUS status{};
    ASSERT_EQ(ZELPGetSearchStatus(&status), 1);
    EXPECT_EQ(status.nResult, ZELP_SEARCH_FILTERED);
    ZELP_PORT_INFO ports[1];
    ASSERT_EQ(ZELPListPorts(ports, 1, ZELP_LIST_PROBE), 1);
    EXPECT_EQ(ports[0].nState, ZELP_PORT_FILTERED);
    EXPECT_EQ(device().receivedBytes(), 0u) << "a filtered node received bytes";
}

TEST_F(KernelNeighbour, AsAnOrdinaryUserTheNewNodeIsUsedOnceItIsMadeAccessible)
{
    Unplug();
    if (HasFatalFailure())
        return;
    UserSide user;
    ASSERT_NE(user.WaitFor("pass", ZELP_SEARCH_NO_NODE, 10), 0) << "the user side does not search";
    udc_->Plug();
    // The kernel makes the node root's with mode 0600: the search meets EACCES.
    ASSERT_NE(user.WaitFor("pass", ZELP_SEARCH_NO_ACCESS, 10), 0);
    struct stat info;
    ASSERT_EQ(::stat("/dev/ttyACM0", &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const double changed = UserSide::Now();
    ASSERT_EQ(::chmod("/dev/ttyACM0", 0666), 0) << std::strerror(errno);
    const double connected = user.WaitFor("report", 1, 10);
    ASSERT_NE(connected, 0) << "no connection after the node was made accessible";
    std::printf("connected %.1f ms after the node was made accessible\n",
                (connected - changed) * 1000);
    // The next pass would come about a second after the last one.
    EXPECT_LT(connected - changed, 0.4);
}

} // namespace
} // namespace kernel
