// Living with the rest of the machine: one process per device (the
// exclusive lock), children of fork(), and device calls during a scan.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "Device.h"
#include "main.h"
#include "test_emulator.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

// A child of fork() here may go on with threads of its own, and exit()
// is timed without the sanitizer's own pause at exit.
extern "C" const char* __tsan_default_options()
{
    return "die_after_fork=0:atexit_sleep_ms=0";
}

namespace
{

using e2e::Bound;
using e2e::Clock;
using e2e::Reports;
using zelpvdev::VirtualPort;
using namespace std::chrono_literals;

std::chrono::milliseconds Since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A pipe to tell a child process (or the parent) one byte at a time.
class Channel
{
  public:
    Channel()
    {
        if (pipe2(m_fds, O_CLOEXEC) != 0)
        {
            m_fds[0] = m_fds[1] = -1;
        }
    }
    ~Channel()
    {
        close(m_fds[0]);
        close(m_fds[1]);
    }
    void Send(char byte) const
    {
        if (write(m_fds[1], &byte, 1) != 1)
        {
            perror("channel write");
        }
    }
    // The byte, or 0 when none came within the time.
    char Receive(std::chrono::milliseconds timeout) const
    {
        pollfd pfd{m_fds[0], POLLIN, 0};
        char byte = 0;
        if (poll(&pfd, 1, static_cast<int>(timeout.count())) == 1 && read(m_fds[0], &byte, 1) == 1)
        {
            return byte;
        }
        return 0;
    }

  private:
    int m_fds[2];
};

// Waits for a child; its exit status, or -1 when it had to be killed.
int Reap(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto start = Clock::now();
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0)
    {
        if (Since(start) > timeout)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using Sharing = e2e::LibraryTest;

bool SameLine(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b) &&
           std::memcmp(a.c_cc, b.c_cc, sizeof(a.c_cc)) == 0;
}

TEST_F(Sharing, NodeLockedByAnotherProcessIsLeftAlone)
{
    VirtualPort held(0);
    VirtualPort device(1);
    const termios before = held.lineSettings();
    Channel ready;
    Channel done;
    const pid_t holder = fork();
    ASSERT_NE(holder, -1);
    if (holder == 0)
    {
        const int fd = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK);
        ready.Send(fd != -1 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n');
        done.Receive(30s);
        _exit(0);
    }
    ASSERT_EQ(ready.Receive(5s), 'y');

    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    char path[] = "/dev/ttyACM1";
    EXPECT_TRUE(DeviceCheckPath(path));
    EXPECT_EQ(held.device().receivedBytes(), 0u) << "a byte reached the locked node";
    EXPECT_TRUE(SameLine(held.lineSettings(), before)) << "the locked node's settings changed";

    ZELP_PORT_INFO ports[4];
    ASSERT_EQ(ZELPListPorts(ports, 4, ZELP_LIST_PROBE), 2);
    EXPECT_EQ(ports[0].nState, ZELP_PORT_BUSY);
    EXPECT_EQ(ports[0].nHolderPid, holder);
    EXPECT_EQ(ports[1].nState, ZELP_PORT_CONNECTED);
    EXPECT_STREQ(ports[1].szDeviceSerial, "TAV0517-220042");
    EXPECT_EQ(held.device().receivedBytes(), 0u) << "the listing wrote to the locked node";

    done.Send('x');
    EXPECT_EQ(Reap(holder, 5s), 0);
}

// Runs connect_once in a process of its own; returns its pid.
pid_t StartConnectOnce(int port, unsigned timeout)
{
    const std::string portText = std::to_string(port);
    const std::string timeoutText = std::to_string(timeout);
    std::vector<const char*> argv;
    for (const char* const* word = kTestEmulator; *word != nullptr; ++word)
    {
        argv.push_back(*word);
    }
    argv.insert(argv.end(), {ZELP_CONNECT_ONCE, portText.c_str(), timeoutText.c_str(), nullptr});
    const pid_t pid = fork();
    if (pid == 0)
    {
        execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(127);
    }
    return pid;
}

TEST_F(Sharing, SecondProcessLeavesTheConnectedDeviceAlone)
{
    VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(-1, 3000), 1);
    port.device().clearLog();

    const pid_t other = StartConnectOnce(-1, 2500);
    ASSERT_NE(other, -1);
    // Exchanges of this process while the other one tries to connect.
    int correct = 0;
    for (int i = 0; i < 100; ++i)
    {
        double value = 0;
        correct +=
            ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, &value) == 0 && value == 4.66
                ? 1
                : 0;
    }
    EXPECT_EQ(correct, 100);
    EXPECT_EQ(Reap(other, 20s), 1) << "the second process connected to a held device";
    for (const zelpvdev::Bytes& request : port.device().requests())
    {
        EXPECT_EQ(zelpvdev::toHex(request), "14") << "a byte from the second process";
    }

    ZELPFree();
    EXPECT_EQ(Reap(StartConnectOnce(-1, 3000), 20s), 0)
        << "the second process could not connect after ZELPFree";
}

// exit() in a child of fork() runs the library's static destructors, which
// must not wait for the parent's threads.
class ForkExit : public Sharing, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ForkExit, ChildLeavesExitAtOnce)
{
    std::unique_ptr<VirtualPort> port;
    if (GetParam())
    {
        port = std::make_unique<VirtualPort>(0);
        ASSERT_TRUE(ZELPInit(&Reports::Callback));
        ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    }
    fflush(stdout);
    fflush(stderr);
    const auto forked = Clock::now();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        exit(0);
    }
    EXPECT_EQ(Reap(child, 10s), 0) << "exit() in the child hung";
    EXPECT_LT(Since(forked), Bound(100));
}

INSTANTIATE_TEST_SUITE_P(Parent, ForkExit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info)
                         { return info.param ? "Connected" : "NotConnected"; });

// Descriptors of this process whose link names `what` (a pty slave, a
// socket's "socket:[inode]", "anon_inode:[eventpoll]").
int DescriptorsOn(const std::string& what)
{
    int count = 0;
    for (int fd = 0; fd < 1024; ++fd)
    {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        count += n > 0 && what == target ? 1 : 0;
    }
    return count;
}

TEST_F(Sharing, ChildNeverUsesThePortItInherited)
{
    VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    port.device().clearLog();
    // The connection thread enters its wait, with its epoll instance, right
    // after the report.
    const auto deadline = Clock::now() + 5s;
    while (DescriptorsOn("anon_inode:[eventpoll]") == 0 && Clock::now() < deadline)
    {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(DescriptorsOn("anon_inode:[eventpoll]"), 1);
    const std::string slave = port.slavePath();
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        const bool clean =
            g_hDevice.load() == -1 &&
            ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == 2 &&
            ZELPUpdateSetting(1, 2, 3, 4) == 1;
        // Neither the port nor the wait's epoll instance stay in the child.
        const int kept = DescriptorsOn(slave) + DescriptorsOn("anon_inode:[eventpoll]");
        _exit(clean ? (kept == 0 ? 0 : 2) : 1);
    }
    EXPECT_EQ(Reap(child, 10s), 0) << "1: the child used the parent's port, 2: it kept a "
                                      "descriptor of the parent's connection";
    EXPECT_EQ(port.device().receivedBytes(), 0u);
    double value = 0;
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, &value), 0)
        << "the child's exit disturbed the parent's connection";
}

TEST_F(Sharing, ChildConnectsAfterTheParentsFree)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in a child of a multi-threaded "
                    "fork (it reports their reused ids as duplicates)";
#endif
    if (kUnderQemu)
    {
        GTEST_SKIP() << "qemu's user-mode emulator aborts when a child of a multi-threaded fork "
                        "starts a thread (qemu_plugin_vcpu_init_hook assertion)";
    }
    VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    ZELPFree();
    Channel toChild;
    Channel toParent;
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // The virtual device's thread runs in the parent: the parent unplugs.
        Reports& reports = Reports::Get();
        reports.Clear();
        bool ok = ZELPInit(&Reports::Callback) && reports.WaitCount(1, 5.0);
        double value = 0;
        ok = ok && ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, &value) == 0 &&
             value == 4.66;
        toParent.Send(ok ? 'c' : 'n');
        ok = ok && toChild.Receive(10s) == 'u' && reports.WaitCount(2, 5.0) &&
             reports.Pattern() == "TF";
        ZELPFree();
        _exit(ok ? 0 : 1);
    }
    ASSERT_EQ(toParent.Receive(10s), 'c') << "the child did not connect";
    port.unplug();
    toChild.Send('u');
    EXPECT_EQ(Reap(child, 20s), 0) << "the child got no report of the unplug";
}

// A child forked inside the callback runs on a copy of the connection
// thread.  One that returns from the callback anyway is ended with _exit(0):
// neither the parent's connection loop nor its atexit handlers and stdio
// buffers run in it.
std::atomic<pid_t> g_callbackChild{0};

void ForkingCallback(bool connected)
{
    Reports::Callback(connected);
    if (connected && g_callbackChild == 0)
    {
        const pid_t pid = fork();
        if (pid != 0)
        {
            g_callbackChild = pid;
        }
        // The child returns, as a careless callback does.
    }
}

TEST_F(Sharing, ChildForkedInsideTheCallbackEndsWhenItReturns)
{
    g_callbackChild = 0;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    FILE* buffered = fdopen(fds[1], "w");
    ASSERT_NE(buffered, nullptr);
    // Written, not flushed: a child that went through exit() would flush its
    // copy into the pipe.
    setvbuf(buffered, nullptr, _IOFBF, 4096);
    fputs("unflushed", buffered);

    VirtualPort port(0);
    ASSERT_TRUE(ZELPInit(&ForkingCallback));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    const auto deadline = Clock::now() + 5s;
    while (g_callbackChild == 0 && Clock::now() < deadline)
    {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_GT(g_callbackChild.load(), 0) << "no child was forked";
    port.device().clearLog();
    EXPECT_EQ(Reap(g_callbackChild, 10s), 0) << "the child went on after the callback";
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char byte;
    EXPECT_EQ(read(fds[0], &byte, 1), -1) << "the child flushed the parent's stdio buffer";
    EXPECT_EQ(port.device().receivedBytes(), 0u) << "the child talked to the device";
    EXPECT_EQ(Reports::Get().Pattern(), "T");
    fclose(buffered);
    close(fds[0]);
}

// Device calls made while a scan probes silent nodes wait at most for the
// probe under way.
TEST_F(Sharing, DeviceCallsDuringAScanWaitForOneProbeAtMost)
{
    std::vector<std::unique_ptr<VirtualPort>> silent;
    for (int node = 0; node < 10; ++node)
    {
        silent.push_back(std::make_unique<VirtualPort>(node, nullptr, false));
        silent.back()->device().setForeign(true);
        silent.back()->plug();
    }
    VirtualPort device(10);
    ASSERT_TRUE(ZELPInit(nullptr));
    // Wait until the scan has reached the silent nodes.
    const auto deadline = Clock::now() + 5s;
    while (silent[0]->device().receivedBytes() == 0 && Clock::now() < deadline)
    {
        std::this_thread::sleep_for(1ms);
    }
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < 20; ++i)
    {
        const auto start = Clock::now();
        // 1 while the scan goes on, 0 once it has found the device.
        EXPECT_NE(ZELPUpdateSetting(1, 2, 3, 4), 2);
        longest = std::max(longest, Since(start));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(longest, Bound(600));
    for (const auto& port : silent)
    {
        for (const zelpvdev::Bytes& request : port->device().requests())
        {
            EXPECT_EQ(zelpvdev::toHex(request), "12 55 AA 00 00") << port->path();
        }
    }
}

} // namespace
