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

} // namespace zelpvdev
