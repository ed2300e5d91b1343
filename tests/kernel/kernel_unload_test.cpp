// Loading the library with dlopen, connecting to the real node, ZELPFree and
// dlclose leave no thread, no descriptor and no mapping of the library; so
// does dlclose alone while the library keeps the node through a carrier
// drop, which also leaves no lock file.  Runs inside the VM of
// tests/kernel/run.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "kernel_support.h"

namespace kernel
{
namespace
{

bool LibraryMapped()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
    {
        if (line.find("libzelp") != std::string::npos)
            return true;
    }
    return false;
}

class UnloadTest : public KernelTest
{
};

TEST_F(UnloadTest, FreeAndUnloadAfterARealConnectionLeaveNothingBehind)
{
    ASSERT_FALSE(LibraryMapped());
    const int threads = e2e::CountThreads();
    const int descriptors = CountDescriptors();

    void* library = dlopen(ZELP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Connect = int (*)(int, unsigned int);
    using Free = void (*)();
    using Read = int (*)(int*, int*, int*, int*, int*, double*);
    auto connect = reinterpret_cast<Connect>(dlsym(library, "ZELPConnect"));
    auto release = reinterpret_cast<Free>(dlsym(library, "ZELPFree"));
    auto read = reinterpret_cast<Read>(dlsym(library, "ZELPReadValue"));
    ASSERT_TRUE(connect && release && read);

    ASSERT_EQ(connect(0, 5000), 1);
    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"});
    double value = 0;
    EXPECT_EQ(read(nullptr, nullptr, nullptr, nullptr, nullptr, &value), 0);
    EXPECT_DOUBLE_EQ(value, 4.66);

    release();
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_EQ(e2e::WaitThreadsAtMost(threads, 5), threads);
    EXPECT_EQ(WaitDescriptorsAtMost(descriptors, 5), descriptors);
    EXPECT_FALSE(LibraryMapped()) << "the library stayed loaded after dlclose";
    // The device saw the probe and the reading, nothing after.
    EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Identity), 1u);
    EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Reading), 1u);
}

std::atomic<int> g_reports{0};
std::atomic<bool> g_connected{false};

void OnConnection(bool connected)
{
    g_connected = connected;
    ++g_reports;
}

TEST_F(UnloadTest, UnloadWhileTheNodeIsKeptForItsCarrierLetsItGo)
{
    ASSERT_FALSE(LibraryMapped());
    const int threads = e2e::CountThreads();
    const int descriptors = CountDescriptors();

    void* library = dlopen(ZELP_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Init = bool (*)(void (*)(bool));
    auto init = reinterpret_cast<Init>(dlsym(library, "ZELPInit"));
    ASSERT_TRUE(init);
    ASSERT_TRUE(init(OnConnection));
    ASSERT_TRUE(WaitUntil([] { return g_reports == 1 && g_connected; }, 10));
    gadget().DropCarrier();
    EXPECT_TRUE(WaitUntil([] { return g_reports == 2; }, 5)) << "no false report";
    EXPECT_EQ(AcmDescriptors(), std::vector<std::string>{"/dev/ttyACM0"}) << "not kept";
    EXPECT_EQ(LockFilePid(), static_cast<int>(::getpid()));

    // No ZELPFree: the unload stops the search.
    EXPECT_EQ(dlclose(library), 0);
    EXPECT_TRUE(AcmDescriptors().empty()) << Join(AcmDescriptors());
    EXPECT_EQ(LockFilePid(), 0);
    EXPECT_FALSE(LibraryMapped()) << "the library stayed loaded after dlclose";
    // The device side serves again with a thread and a descriptor of its own,
    // as before the drop.
    ASSERT_TRUE(gadget().RaiseCarrier().has_value());
    EXPECT_EQ(e2e::WaitThreadsAtMost(threads, 5), threads);
    EXPECT_EQ(WaitDescriptorsAtMost(descriptors, 5), descriptors);
    EXPECT_EQ(g_reports, 2) << "a report after the unload";
}

} // namespace
} // namespace kernel
