// The pty plumbing of a virtual CDC-ACM node.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "zelpvdev/port.h"

namespace zelpvdev
{

// Only the exact value "1" counts; unset, empty or any other text means no.
bool privateDevAvailable()
{
    const char* v = std::getenv("ZELP_PRIVATE_DEV");
    return v && std::strcmp(v, "1") == 0;
}

namespace
{

// Takes the reason from errno, so a caller that cleans up first must save errno and put it back.
[[noreturn]] void Fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), "zelpvdev: " + what);
}

// On Linux, settings made through the master apply to the slave side, so the line can be prepared
// before anyone opens the node.
void SetLine(int master, LineStart line)
{
    termios t{};
    if (::tcgetattr(master, &t) < 0)
        Fail("tcgetattr on pty master");
    if (line == LineStart::Raw)
    {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL;
        ::cfsetispeed(&t, B115200);
        ::cfsetospeed(&t, B115200);
    }
    else
    {
        // The kernel's defaults for a newly attached CDC-ACM node.
        t.c_iflag = ICRNL | IXON;
        t.c_oflag = OPOST | ONLCR;
        t.c_cflag = CS8 | CREAD | HUPCL | CLOCAL;
        t.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
        ::cfsetispeed(&t, B9600);
        ::cfsetospeed(&t, B9600);
    }
    if (::tcsetattr(master, TCSANOW, &t) < 0)
        Fail("tcsetattr on pty master");
}

} // namespace

// A null device is replaced by a fresh Device. If plug() throws here the destructor does not run,
// so plug() has to release what it opened itself.
VirtualPort::VirtualPort(int node, std::shared_ptr<Device> device, bool plugNow, LineStart line,
                         std::string dir)
    : node_(node), device_(device ? std::move(device) : std::make_shared<Device>()), line_(line),
      dir_(std::move(dir))
{
    if (plugNow)
        plug();
}

VirtualPort::~VirtualPort()
{
    unplug();
}

std::string VirtualPort::path() const
{
    return dir_ + "/ttyACM" + std::to_string(node_);
}

std::string VirtualPort::slavePath() const
{
    return slave_;
}

int VirtualPort::masterFd() const
{
    return master_;
}

bool VirtualPort::plugged() const
{
    return master_ >= 0;
}

void VirtualPort::plug()
{
    if (master_ >= 0)
        return;
    std::string ptmx = dir_ + "/ptmx";
    // O_NOCTTY keeps the pty from becoming our controlling terminal. O_CLOEXEC keeps the master
    // out of executed programs, where a leftover copy would prevent the hang-up when unplug()
    // closes ours.
    int m = ::open(ptmx.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0)
        Fail("open " + ptmx);
    char name[128];
    if (::grantpt(m) < 0 || ::unlockpt(m) < 0 || ::ptsname_r(m, name, sizeof name) != 0)
    {
        int e = errno;
        ::close(m);
        errno = e;
        Fail("unlock pty");
    }
    try
    {
        // Line settings, mode and device come before the symlink, so whoever opens the node as
        // soon as it appears finds it ready.
        SetLine(m, line_);
        if (nodeMode_ && ::chmod(name, *nodeMode_) < 0)
            Fail(std::string("chmod ") + name);
        device_->start(m);
    }
    catch (...)
    {
        ::close(m);
        throw;
    }
    std::string node = path();
    // Clears a leftover node, as symlink() fails on an existing name; a missing one is the normal
    // case.
    if (::unlink(node.c_str()) < 0 && errno != ENOENT)
    {
        device_->stop();
        ::close(m);
        Fail("unlink " + node);
    }
    if (::symlink(name, node.c_str()) < 0)
    {
        int e = errno;
        device_->stop();
        ::close(m);
        errno = e;
        Fail("symlink " + node);
    }
    // Set only after every step has succeeded, so a failed plug() leaves the port unplugged and it
    // can be tried again.
    master_ = m;
    slave_ = name;
}

void VirtualPort::unplug()
{
    // Makes a second call, or the destructor after an unplug(), do nothing.
    if (master_ < 0)
        return;
    ::unlink(path().c_str());
    // The device was started on this descriptor, so it must stop before the descriptor is closed
    // and its number can be reused.
    device_->stop();
    ::close(master_);
    master_ = -1;
    slave_.clear();
}

termios VirtualPort::lineSettings() const
{
    if (master_ < 0)
        throw std::logic_error("zelpvdev::VirtualPort::lineSettings: not plugged");
    termios t{};
    if (::tcgetattr(master_, &t) < 0)
        Fail("tcgetattr on pty master");
    return t;
}

} // namespace zelpvdev
