// zelpvdev/capabilities.h - meeting what an ordinary user meets, as root:
// the calling thread's effective capabilities dropped for a while.
// Header-only, for tests and benchmarks.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelpvdev
{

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
