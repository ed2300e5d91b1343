// Fault injection: the machine takes away what the library relies on.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

// Thread creation that can be made to fail: this definition comes before
// the C library's for every caller in the process, the library included.
std::atomic<bool> g_failThreadCreation{false};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (g_failThreadCreation)
    {
        return EAGAIN;
    }
    return real(thread, attr, start, arg);
}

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

// Threads that cannot be created: ZELPInit reports false and keeps the
// callback, ZELPConnect gives 0, and a later start works.
TEST_F(Faults, NoThreadForTheConnection)
{
    zelpvdev::VirtualPort port(0);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    g_failThreadCreation = true;
    const bool init = ZELPInit(OnConnection);
    const int connect = ZELPConnect(0, 500);
    g_failThreadCreation = false;
    EXPECT_FALSE(init);
    EXPECT_EQ(connect, 0);
    EXPECT_FALSE(WaitReports(1, 1s)) << "a report without a connection thread";
    EXPECT_TRUE(ZELPInit(OnConnection));
    EXPECT_TRUE(WaitReports(1, 10s));
}

// Every descriptor in use: the node cannot be opened, so no connection is
// made and nothing breaks; once descriptors are free again it connects.
// While connected, the presence monitor cannot start its listings (no pipe),
// and three failed attempts end the connection.
TEST_F(Faults, DescriptorsExhausted)
{
    zelpvdev::VirtualPort port(0);
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    auto exhaust = [&]
    {
        for (;;)
        {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd == -1)
                break;
            filler.push_back(fd);
        }
    };
    auto release = [&]
    {
        for (int fd : filler)
            close(fd);
        filler.clear();
    };

    exhaust();
    EXPECT_EQ(ZELPConnect(0, 1500), 0);
    release();
    EXPECT_EQ(g_hDevice.load(), -1);

    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_reports.clear();
    }
    ASSERT_TRUE(ZELPInit(OnConnection));
    ASSERT_TRUE(WaitReports(1, 10s));
    exhaust();
    int reading[5];
    double value = -1;
    EXPECT_EQ(
        ZELPReadValue(&reading[0], &reading[1], &reading[2], &reading[3], &reading[4], &value), 0)
        << "the open port still works";
    const bool ended = WaitReports(2, 20s);
    release();
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(ended) << "listings that cannot start did not end the connection";
}

// The node vanishes while a call waits for its reply: the call ends at once
// with a failure result and leaves its outputs alone.
TEST_F(Faults, PortClosingUnderATransfer)
{
    zelpvdev::VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    zelpvdev::ReplyShape late;
    late.delay = 150ms;
    port.device().setReplyShape(late);
    port.device().clearLog();

    int fields[5] = {-1, -1, -1, -1, -1};
    double value = -1;
    std::atomic<int> result{-1};
    std::thread reader(
        [&] {
            result =
                ZELPReadValue(&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &value);
        });
    ASSERT_TRUE(port.device().waitForReceived(1, 2000ms));
    port.unplug();
    reader.join();
    EXPECT_EQ(result.load(), 2);
    EXPECT_EQ(fields[0], -1);
    EXPECT_EQ(value, -1);

    // Later calls on the dead port fail with documented results.
    unsigned char command[2] = {0x7E, 0x01};
    unsigned char reply[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    const int raw = ZELPSendCommand(command, 2, reply, 4);
    EXPECT_TRUE(raw == 1 || raw == 2) << raw;
    const int setting = ZELPUpdateSetting(1, 2, 3, 4);
    EXPECT_TRUE(setting == 1 || setting == 2) << setting;
}

} // namespace
