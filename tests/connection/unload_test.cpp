// Loading and unloading the library with dlopen/dlclose, as a binding would.
// This test program does not link the library: each case loads it in a
// forked child, so that the child's dlclose of its only handle really
// unmaps it, and checks what the unload leaves behind.
#include "e2e_support.h"
#include "stuck_close.h"

#include <zelpvdev/testing.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <fstream>

#ifndef ZELP_LIBRARY_PATH
#error "ZELP_LIBRARY_PATH must name the built library"
#endif

namespace
{

using e2e::Clock;
using e2e::CountThreads;
using e2e::RunInChild;
using e2e::SecondsSince;
using e2e::WaitThreadsAtMost;

// Whether a mapping of this process names `what`.
bool Mapped(const char* what)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        if (line.find(what) != std::string::npos)
        {
            return true;
        }
    }
    return false;
}

bool LibraryMapped()
{
    return Mapped("libzelp");
}

template <typename T> T Symbol(void* library, const char* name)
{
    void* symbol = dlsym(library, name);
    EXPECT_NE(symbol, nullptr) << name << ": " << dlerror();
    return reinterpret_cast<T>(symbol);
}

TEST(Unload, LoadAndUnloadWithoutCallsLeavesNoThreadAndUnmaps)
{
    RunInChild(
        []
        {
            ASSERT_FALSE(LibraryMapped());
            // A thread started and joined first: a sanitizer runtime that starts
            // its own helper thread with the first thread of a (forked) process
            // has done so before the baseline is taken.  The baseline waits
            // until the joined thread is no longer listed.
            ASSERT_TRUE(e2e::RunThreadUntilGone()) << "a joined thread is still listed";
            const int baseline = CountThreads();
            void* library = dlopen(ZELP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(library, nullptr) << dlerror();
            EXPECT_EQ(CountThreads(), baseline + 1) << "the monitor thread starts at load";
            auto getVersion = Symbol<int (*)()>(library, "ZELPGetVersion");
            ASSERT_NE(getVersion, nullptr);
            EXPECT_EQ(getVersion(), 0x01000101);

            const auto start = Clock::now();
            EXPECT_EQ(dlclose(library), 0) << dlerror();
            // An idle monitor wakes, sleeps its settling second and ends.
            EXPECT_LT(SecondsSince(start), 10.0);
            EXPECT_EQ(WaitThreadsAtMost(baseline, 5.0), baseline);
            EXPECT_FALSE(LibraryMapped()) << "dlclose of the last handle must unmap the library";
        });
}

// The library's callback type, declared here because this program does not
// include the library's header on purpose: everything goes through dlsym.
using Callback = void (*)(bool);

TEST(Unload, UnloadWhileConnectedStopsTheThreadReportsNothingAndUnmaps)
{
    ZELPVDEV_REQUIRE_PRIVATE_DEV();
    RunInChild(
        []
        {
            zelpvdev::VirtualPort port(0);
            const int baseline = CountThreads();
            void* library = dlopen(ZELP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(library, nullptr) << dlerror();
            auto connect = Symbol<int (*)(int, unsigned)>(library, "ZELPConnect");
            auto init = Symbol<bool (*)(Callback)>(library, "ZELPInit");
            ASSERT_NE(connect, nullptr);
            ASSERT_NE(init, nullptr);

            ASSERT_EQ(connect(0, 3000), 1);
            ASSERT_TRUE(e2e::DescriptorOpenOn(port.slavePath()));
            // Swap in a callback of this program: it must hear nothing more.
            ASSERT_TRUE(init(&e2e::Reports::Callback));
            EXPECT_EQ(CountThreads(), baseline + 2) << "monitor and connection thread";

            const auto start = Clock::now();
            EXPECT_EQ(dlclose(library), 0) << dlerror();
            EXPECT_LT(SecondsSince(start), 10.0);
            EXPECT_EQ(WaitThreadsAtMost(baseline, 5.0), baseline) << "a library thread was left";
            EXPECT_FALSE(LibraryMapped()) << "dlclose of the last handle must unmap the library";
            EXPECT_EQ(e2e::Reports::Get().Pattern(), "")
                << "reported into a going-away application";

            EXPECT_FALSE(e2e::DescriptorOpenOn(port.slavePath())) << "the port was left open";
        });
}

// The library's internal hand-over of a close that waits (BackgroundClose.h).
using CloseInBackground = bool (*)(int);
const char* const kCloseInBackground = "_Z17CloseInBackgroundi";

// A close still waiting on its thread when a plugin host unloads the library:
// the library is unloaded all the same, its destructors stop its threads
// (nothing of it is left to call a callback of an unloaded plugin), and the
// close goes on in the closer, which stays.
TEST(Unload, UnloadWithACloseStillWaitingUnmapsTheLibraryAndStopsItsThreads)
{
    ZELPVDEV_REQUIRE_PRIVATE_DEV();
    RunInChild(
        []
        {
            zelpvdev::VirtualPort port(0);
            ASSERT_TRUE(e2e::RunThreadUntilGone());
            const int baseline = CountThreads();
            void* library = dlopen(ZELP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(library, nullptr) << dlerror();
            auto connect = Symbol<int (*)(int, unsigned)>(library, "ZELPConnect");
            auto init = Symbol<bool (*)(Callback)>(library, "ZELPInit");
            auto closeInBackground = Symbol<CloseInBackground>(library, kCloseInBackground);
            ASSERT_TRUE(connect != nullptr && init != nullptr && closeInBackground != nullptr);
            ASSERT_EQ(connect(0, 3000), 1);
            ASSERT_TRUE(init(&e2e::Reports::Callback));
            e2e::StuckClose stuck(3);
            ASSERT_TRUE(closeInBackground(stuck.fd()));

            const auto start = Clock::now();
            EXPECT_EQ(dlclose(library), 0) << dlerror();
            EXPECT_LT(SecondsSince(start), 1.0) << "the unload waited for the close";
            EXPECT_FALSE(LibraryMapped()) << "the library stayed loaded after the last dlclose";
            EXPECT_TRUE(Mapped("zelp/closer.so")) << "the closer went while its close waits";
            EXPECT_EQ(WaitThreadsAtMost(baseline + 1, 5.0), baseline + 1)
                << "threads besides the close: the connection thread or the monitor was left";
            EXPECT_TRUE(e2e::WaitReleased(stuck, 10.0)) << "the close did not end";
            EXPECT_EQ(WaitThreadsAtMost(baseline, 5.0), baseline) << "the closing thread stayed";
            port.unplug();
            EXPECT_EQ(e2e::Reports::Get().Pattern(), "") << "reported after the unload";
        });
}

// A copy of the library without its closer beside it: a close that would
// wait keeps its descriptor open instead, and the unload closes it.
TEST(Unload, WithoutTheCloserAWaitingCloseEndsAtUnload)
{
    RunInChild(
        []
        {
            char dir[] = "/tmp/zelp-alone-XXXXXX";
            ASSERT_NE(mkdtemp(dir), nullptr);
            const std::string copy = std::string(dir) + "/libzelp.so.1";
            {
                std::ifstream in(ZELP_LIBRARY_PATH, std::ios::binary);
                std::ofstream out(copy, std::ios::binary);
                out << in.rdbuf();
            }
            void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
            unlink(copy.c_str());
            rmdir(dir);
            ASSERT_NE(library, nullptr) << dlerror();
            auto closeInBackground = Symbol<CloseInBackground>(library, kCloseInBackground);
            ASSERT_NE(closeInBackground, nullptr);
            e2e::StuckClose stuck(1);
            const int baseline = CountThreads();
            ASSERT_TRUE(closeInBackground(stuck.fd()));
            EXPECT_EQ(CountThreads(), baseline) << "a thread runs code of the library";
            EXPECT_TRUE(e2e::Holds(stuck)) << "the descriptor was not kept";
            EXPECT_EQ(dlclose(library), 0) << dlerror();
            EXPECT_FALSE(e2e::Holds(stuck)) << "the unload did not close it";
            EXPECT_FALSE(LibraryMapped());
        });
}

} // namespace
