// Loading and unloading the library with dlopen/dlclose, as a binding would.
// This test program does not link the library: each case loads it in a
// forked child, so that the child's dlclose of its only handle really
// unmaps it, and checks what the unload leaves behind.
#include "e2e_support.h"

#include <zelpvdev/testing.h>

#include <dlfcn.h>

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

bool LibraryMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        if (line.find("libzelp") != std::string::npos)
        {
            return true;
        }
    }
    return false;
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

} // namespace
