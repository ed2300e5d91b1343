// zelpvdev/testing.h - GoogleTest helpers for tests that need virtual
// devices.  Header-only: include it from a test linked to gtest and zelpvdev.
//
//   class MyTest : public zelpvdev::PrivateDevTest {};
//   TEST_F(MyTest, Something) { zelpvdev::VirtualPort port(0); ... }
//
// or, in a plain TEST: ZELPVDEV_REQUIRE_PRIVATE_DEV();
//
// Outside the private /dev of zelp-ns the tests are reported SKIPPED.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "zelpvdev/capabilities.h"
#include "zelpvdev/device.h"
#include "zelpvdev/port.h"

#define ZELPVDEV_SKIP_MESSAGE                                                                      \
    "no private /dev (run through tools/vdev/zelp-ns; ZELP_PRIVATE_DEV is not 1)"

// Skips the current test unless it runs inside the private /dev.
#define ZELPVDEV_REQUIRE_PRIVATE_DEV()                                                             \
    do                                                                                             \
    {                                                                                              \
        if (!::zelpvdev::privateDevAvailable())                                                    \
            GTEST_SKIP() << ZELPVDEV_SKIP_MESSAGE;                                                 \
    } while (0)

namespace zelpvdev
{

// Fixture base: skips every test of the fixture outside the private /dev.
// Derived fixtures that override SetUp() must call PrivateDevTest::SetUp()
// first and return when IsSkipped().
class PrivateDevTest : public ::testing::Test
{
  protected:
    void SetUp() override { ZELPVDEV_REQUIRE_PRIVATE_DEV(); }
};

// A file's whole content, "" when it cannot be read.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A pid as a lock file (LCK..ttyACMn) holds it in the HDB form: right-aligned
// in ten characters, then a newline.
inline std::string HdbLockText(long pid)
{
    char text[24];
    std::snprintf(text, sizeof(text), "%10ld\n", pid);
    return text;
}

} // namespace zelpvdev
