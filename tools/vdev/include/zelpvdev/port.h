// zelpvdev/port.h - a virtual CDC-ACM node: a pty pair whose slave appears
// as /dev/ttyACMn and whose master is served by a Device.
//
// Meant for the private /dev that tools/vdev/zelp-ns builds (a fresh tmpfs
// with its own devpts instance); never use it on the machine's real /dev.
// privateDevAvailable() tells whether the process runs inside one.
//
//   zelpvdev::VirtualPort port(0);          // /dev/ttyACM0 appears
//   port.device().setIdentityFault(zelpvdev::IdentityFault::Short63);
//   ... library opens /dev/ttyACM0 ...
//   termios t = port.lineSettings();        // what the library set
//   port.unplug();                          // node gone, master closed:
//                                           // the open slave sees hang-up/EIO
//   port.plug();                            // a new pty behind a new node
#pragma once

#include <termios.h>

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "zelpvdev/device.h"

namespace zelpvdev
{

// True when ZELP_PRIVATE_DEV is "1" (set by zelp-ns inside its private /dev).
bool privateDevAvailable();

// Line settings the slave starts with on each plug.
enum class LineStart
{
    // What a freshly attached CDC-ACM node has: 9600 baud, CS8 CREAD HUPCL
    // CLOCAL, ICRNL IXON, OPOST ONLCR, canonical input with echo.  A library
    // that forgets to clear a bit leaves it visible in lineSettings().
    AcmDefault,
    // Raw (cfmakeraw, CLOCAL, 115200): a shell can talk to the node directly
    // without echo or line editing.
    Raw,
};

class VirtualPort
{
  public:
    // Creates the port for node `node` (path <dir>/ttyACM<node>) served by
    // `device` (a new Device when null) and plugs it in when `plugNow`.
    // Throws std::system_error when the pty or the node cannot be made.
    explicit VirtualPort(int node, std::shared_ptr<Device> device = nullptr, bool plugNow = true,
                         LineStart line = LineStart::AcmDefault, std::string dir = "/dev");
    ~VirtualPort(); // unplugs
    VirtualPort(const VirtualPort&) = delete;
    VirtualPort& operator=(const VirtualPort&) = delete;

    // Opens a new pty master (posix_openpt on <dir>/ptmx), sets the slave's
    // line to the LineStart settings, makes <dir>/ttyACM<node> a symlink to
    // the slave (replacing whatever was there) and starts the device on the
    // master.  No-op when plugged.  Throws std::system_error on failure.
    void plug();
    // Stops the device, removes the node and closes the master.  No-op when
    // unplugged.
    void unplug();
    bool plugged() const;

    int node() const { return node_; }
    std::string path() const;      // <dir>/ttyACM<node>
    std::string slavePath() const; // /dev/pts/N of the current pty, "" when unplugged
    int masterFd() const;          // -1 when unplugged

    Device& device() { return *device_; }
    const Device& device() const { return *device_; }
    std::shared_ptr<Device> sharedDevice() const { return device_; }

    // The slave's current line settings, read through the master
    // (tcgetattr on a pty master reports the slave's termios).
    // Throws std::logic_error when unplugged, std::system_error on failure.
    termios lineSettings() const;
    void setLineStart(LineStart line) { line_ = line; }
    // The mode the pty slave gets on each plug before its node appears (a new
    // node that an ordinary user may not open yet, as the kernel makes it
    // before udev gives it its group); nullopt: as devpts makes it.
    void setNodeMode(std::optional<mode_t> mode) { nodeMode_ = mode; }

  private:
    int node_;
    std::shared_ptr<Device> device_;
    LineStart line_;
    std::string dir_;
    std::optional<mode_t> nodeMode_;
    int master_ = -1;
    std::string slave_;
};

} // namespace zelpvdev
