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

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// Drops the calling thread's effective capabilities for its lifetime, so
// that file permissions apply to it even as root (or as root of a user
// namespace): the thread then meets what an ordinary user meets.  Threads it
// starts meanwhile (the library's, from a start call) inherit the drop.
class WithoutCapabilities
{
  public:
    WithoutCapabilities()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        m_ok = syscall(SYS_capget, &m_header, m_saved) == 0;
        __user_cap_data_struct dropped[2] = {m_saved[0], m_saved[1]};
        dropped[0].effective = 0;
        dropped[1].effective = 0;
        m_ok = m_ok && syscall(SYS_capset, &m_header, dropped) == 0;
    }
    ~WithoutCapabilities()
    {
        if (m_ok)
        {
            syscall(SYS_capset, &m_header, m_saved);
        }
    }
    WithoutCapabilities(const WithoutCapabilities&) = delete;
    WithoutCapabilities& operator=(const WithoutCapabilities&) = delete;
    bool ok() const { return m_ok; }

  private:
    __user_cap_header_struct m_header;
    __user_cap_data_struct m_saved[2] = {};
    bool m_ok = false;
};

} // namespace zelpvdev
