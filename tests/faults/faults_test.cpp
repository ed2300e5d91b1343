// Fault injection: the machine takes away what the library relies on.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Device.h"
#include "zelp.h"
#include "zelpvdev/testing.h"

namespace
{

using namespace std::chrono_literals;

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<bool> g_reports;

void OnConnection(bool connected)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reports.push_back(connected);
    g_changed.notify_all();
}

bool WaitReports(size_t count, std::chrono::seconds timeout)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    return g_changed.wait_for(lock, timeout, [&] { return g_reports.size() >= count; });
}

class Faults : public zelpvdev::PrivateDevTest
{
  protected:
    void TearDown() override { ZELPFree(); }
};

// The presence monitor lists the nodes through the shell and /bin/ls.  With
// either unusable (bound over by a file that cannot be executed, inside this
// test's private mount namespace only) no listing shows the port, so one
// check ends the connection although the device is still plugged.
class MissingListing : public Faults, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(MissingListing, EndsTheConnection)
{
    char real[PATH_MAX];
    ASSERT_NE(realpath(GetParam(), real), nullptr) << GetParam();
    zelpvdev::VirtualPort port(0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    ASSERT_TRUE(ZELPInit(OnConnection));
    ASSERT_TRUE(WaitReports(1, 10s));
    ASSERT_EQ(mount("/dev/null", real, nullptr, MS_BIND, nullptr), 0) << real;
    // First check 1 s after the connection, three failed attempts of at most
    // 1.2 s each: well inside 20 s.
    const bool ended = WaitReports(2, 20s);
    ZELPFree();
    umount(real);
    ASSERT_TRUE(ended) << "the connection was not ended without " << GetParam();
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_TRUE(g_reports[0]);
    EXPECT_FALSE(g_reports[1]);
}

INSTANTIATE_TEST_SUITE_P(Listing, MissingListing, ::testing::Values("/bin/ls", "/bin/sh"),
                         [](const ::testing::TestParamInfo<const char*>& info)
                         { return std::string(info.param).substr(5); });

// A child that the application forks and execs while connected holds no
// descriptor of the port.
TEST_F(Faults, ExecedChildHoldsNoPortDescriptor)
{
    zelpvdev::VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    const int fd = g_hDevice;
    ASSERT_NE(fd, -1);
    const std::string script =
        "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then exit 1; fi; exit 0";
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0)
    {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child inherited the port's descriptor " << fd;
}

} // namespace
