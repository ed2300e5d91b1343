// Loads the library the way an application or a language binding does:
// dlopen by path, dlsym by bare name, dlclose.  This executable does not link
// the library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#ifndef ZELP_LIBRARY_SONAME_FILE
#error "ZELP_LIBRARY_SONAME_FILE must name the library's SONAME link"
#endif

namespace
{

const std::vector<std::string> kBareFunctions = {"ZELPInit",
                                                 "ZELPConnect",
                                                 "ZELPFree",
                                                 "ZELPGetDeviceInformation",
                                                 "ZELPGetSerialNumber",
                                                 "ZELPGetHWInformation",
                                                 "ZELPUpdateSetting",
                                                 "ZELPUpdateSettingEx",
                                                 "ZELPReadValue",
                                                 "ZELPGetVersion"};

std::string LastError()
{
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

TEST(Dlopen, VersionByBareNameThenUnload)
{
    void* library = dlopen(ZELP_LIBRARY_SONAME_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << LastError();

    using VersionFunction = int (*)();
    auto version = reinterpret_cast<VersionFunction>(dlsym(library, "ZELPGetVersion"));
    ASSERT_NE(version, nullptr) << LastError();
    EXPECT_EQ(version(), 16777473);

    for (const std::string& name : kBareFunctions)
    {
        EXPECT_NE(dlsym(library, name.c_str()), nullptr) << name << ": " << LastError();
    }
    // The raw-command functions are found only through their C++ declaration.
    EXPECT_EQ(dlsym(library, "ZELPSendCommand"), nullptr);
    EXPECT_EQ(dlsym(library, "ZELPSendCommandEx"), nullptr);
    EXPECT_NE(dlsym(library, "_Z15ZELPSendCommandPhiS_i"), nullptr) << LastError();
    EXPECT_NE(dlsym(library, "_Z17ZELPSendCommandExPhiS_Pi"), nullptr) << LastError();

    EXPECT_EQ(dlclose(library), 0) << LastError();
    // Nothing pins the library in memory: the unload really happened.
    void* again = dlopen(ZELP_LIBRARY_SONAME_FILE, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(again, nullptr) << "still loaded after dlclose";
    if (again != nullptr)
    {
        dlclose(again);
    }
}

// Load and unload run the static objects' constructors and destructors
// (the monitor thread starts and is joined); a process may do that often.
TEST(Dlopen, RepeatedLoadAndUnload)
{
    for (int round = 0; round < 3; ++round)
    {
        void* library = dlopen(ZELP_LIBRARY_SONAME_FILE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << "round " << round << ": " << LastError();
        auto version = reinterpret_cast<int (*)()>(dlsym(library, "ZELPGetVersion"));
        ASSERT_NE(version, nullptr) << LastError();
        EXPECT_EQ(version(), 16777473);
        ASSERT_EQ(dlclose(library), 0) << "round " << round << ": " << LastError();
    }
}

} // namespace
