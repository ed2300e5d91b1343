// A good neighbour while connected and while searching: the lock file of the
// kept port, a node used as soon as it becomes accessible, a full pass after
// the /dev watch lost events, and the USB filter across start calls.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "test_emulator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// The fork test's child goes on with the library after fork().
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

const char* const kLockFile = "/run/lock/LCK..ttyACM0";

bool Exists(const char* path)
{
    struct stat info;
    return lstat(path, &info) == 0;
}

ZELP_SEARCH_STATUS Status()
{
    ZELP_SEARCH_STATUS status{};
    ZELPGetSearchStatus(&status);
    return status;
}

// Waits until a search pass after `passes` has ended with `result`; the
// number of that pass, or 0 when none came within the time.
int WaitForPass(int passes, int result, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
    {
        const ZELP_SEARCH_STATUS status = Status();
        if (status.nPasses > passes && status.nResult == result)
        {
            return status.nPasses;
        }
        std::this_thread::sleep_for(1ms);
    }
    return 0;
}

class Neighbour : public e2e::LibraryTest
{
  protected:
    void TearDown() override
    {
        e2e::LibraryTest::TearDown();
        ZELPSetUsbFilter(nullptr);
        // Only the private lock folder of zelp-ns, never the machine's.
        if (zelpvdev::privateDevAvailable())
            unlink(kLockFile);
    }
};

TEST_F(Neighbour, TheLockFileLastsAsLongAsTheConnection)
{
    VirtualPort port(0);
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    EXPECT_EQ(zelpvdev::ReadWholeFile(kLockFile), zelpvdev::HdbLockText(getpid()));

    // Unplugged: the port closes and its lock file goes with it.
    port.unplug();
    ASSERT_TRUE(Reports::Get().WaitCount(2, 5.0));
    EXPECT_FALSE(Exists(kLockFile)) << "the lock file outlived an unplug";

    port.plug();
    ASSERT_TRUE(Reports::Get().WaitCount(3, 5.0));
    EXPECT_EQ(zelpvdev::ReadWholeFile(kLockFile), zelpvdev::HdbLockText(getpid()));
    ZELPFree();
    EXPECT_FALSE(Exists(kLockFile)) << "the lock file outlived ZELPFree";
}

TEST_F(Neighbour, AChildOfForkNeitherInheritsNorRemovesTheLockFile)
{
    VirtualPort port(0);
    ASSERT_EQ(ZELPConnect(0, 3000), 1);
    ASSERT_EQ(zelpvdev::ReadWholeFile(kLockFile), zelpvdev::HdbLockText(getpid()));
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0)
    {
        // The child's own stop and exit leave the parent's file alone.
        ZELPFree();
        exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(zelpvdev::ReadWholeFile(kLockFile), zelpvdev::HdbLockText(getpid()))
        << "the child removed the parent's lock file";
    ZELPFree();
    EXPECT_FALSE(Exists(kLockFile));
}

// As an ordinary user: a node that cannot be opened yet is used as soon as it
// becomes accessible (udev giving it its group and mode), not at the next
// pass a second later.
TEST_F(Neighbour, ANodeIsUsedAsSoonAsItBecomesAccessible)
{
    VirtualPort port(0);
    ASSERT_EQ(chmod(port.slavePath().c_str(), 0), 0);
    zelpvdev::WithoutCapabilities dropped;
    ASSERT_TRUE(dropped.ok());
    const int before = Status().nPasses;
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_NE(WaitForPass(before, ZELP_SEARCH_NO_ACCESS, Bound(5000)), 0);

    // The node is a link to the pty: the pty's mode changes and the link's
    // own times are touched, as /dev reports an attribute change of a node.
    const auto changed = Clock::now();
    ASSERT_EQ(chmod(port.slavePath().c_str(), 0600), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, port.path().c_str(), nullptr, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    const auto elapsed = Reports::Get().Snapshot().at(0).when - changed;
    // The next pass would come about a second after the last one.
    EXPECT_LT(elapsed, Bound(300))
        << "connected only "
        << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
        << " ms after the node became accessible";
}

// Events that come while a pass probes a silent node wait in the watch's
// queue; when they overflow it, the pause after the pass ends at once.
TEST_F(Neighbour, AWatchThatLostEventsStartsAPassAtOnce)
{
    long queue = 0;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue;
    if (queue <= 0 || queue > 100000)
        GTEST_SKIP() << "the watch's queue holds " << queue << " events here";
    VirtualPort port(0);
    port.device().setForeign(true);
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_NE(WaitForPass(0, ZELP_SEARCH_NO_ANSWER, Bound(5000)), 0);
    // The next pass's probe is waiting for an answer: flood the queue now,
    // with names the search does not look for.
    const std::size_t asked = port.device().requests().size();
    ASSERT_TRUE(port.device().waitFor(
        [asked](const zelpvdev::Log& log) { return log.received.size() > asked; }, Bound(5000)));
    const int passes = Status().nPasses;
    ASSERT_EQ(close(open("/dev/floodA", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    for (long i = 0; i <= queue; ++i)
    {
        ASSERT_EQ(i % 2 == 0 ? rename("/dev/floodA", "/dev/floodB")
                             : rename("/dev/floodB", "/dev/floodA"),
                  0);
    }
    unlink(queue % 2 == 0 ? "/dev/floodB" : "/dev/floodA");
    if (Status().nPasses != passes)
        GTEST_SKIP() << "the flood outlasted the probe here";
    const int ended = WaitForPass(passes, ZELP_SEARCH_NO_ANSWER, Bound(5000));
    ASSERT_NE(ended, 0);
    const auto passEnded = Clock::now();
    ASSERT_TRUE(port.device().waitFor([asked](const zelpvdev::Log& log)
                                      { return log.received.size() > asked + 1; },
                                      Bound(5000)));
    const auto nextProbe = port.device().received().at(asked + 1).time;
    EXPECT_LT(nextProbe - passEnded, Bound(300)) << "the next pass waited for the pause";
}

// Runs connect_once with extra environment words; its exit status.
int ConnectOnce(const std::vector<std::string>& environment, const char* timeout)
{
    std::vector<const char*> argv;
    for (const char* const* word = kTestEmulator; *word != nullptr; ++word)
        argv.push_back(*word);
    argv.insert(argv.end(), {ZELP_CONNECT_ONCE, "0", timeout, nullptr});
    std::vector<std::string> env(environment);
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0)
    {
        execve(argv[0], const_cast<char* const*>(argv.data()), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Neighbour, TheFilterCoversEveryStartCallAndOutlivesZelpFree)
{
    VirtualPort port(0);
    ASSERT_TRUE(ZELPSetUsbFilter("1209:0001"));
    ZELPFree();
    EXPECT_EQ(ZELPConnect(0, 300), 0);
    ASSERT_TRUE(ZELPInitPort(0, &Reports::Callback));
    ASSERT_NE(WaitForPass(Status().nPasses, ZELP_SEARCH_FILTERED, Bound(5000)), 0);
    ZELPFree();
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_NE(WaitForPass(Status().nPasses, ZELP_SEARCH_FILTERED, Bound(5000)), 0);
    EXPECT_EQ(port.device().receivedBytes(), 0u) << "a filtered node was opened";

    // Set while searching, a cleared filter takes effect at the next pass.
    ASSERT_TRUE(ZELPSetUsbFilter(nullptr));
    EXPECT_TRUE(Reports::Get().WaitCount(1, 5.0));
    // A filter set while connected does not end the connection.
    ASSERT_TRUE(ZELPSetUsbFilter("1209:0001"));
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Reports::Get().Count(), 1u);
}

TEST_F(Neighbour, TheEnvironmentSetsTheFilterAtLoad)
{
    VirtualPort port(0);
    EXPECT_EQ(ConnectOnce({"ZELP_USB_IDS=1209:0001"}, "500"), 1);
    EXPECT_EQ(port.device().receivedBytes(), 0u) << "a filtered node was opened";
    // A malformed value is ignored.
    EXPECT_EQ(ConnectOnce({"ZELP_USB_IDS=1209:0001,"}, "3000"), 0);
}

} // namespace
