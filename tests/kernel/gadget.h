// The device side of the USB gadget in the kernel test VM (tests/kernel/run):
// a zelpvdev::Device served on /dev/ttyGS0, the gadget's UDC binding as the
// plug, and the host-side /dev/ttyACM nodes that cdc_acm makes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zelpvdev/device.h"

namespace kernel
{

// What the VM's init tells the command it runs (see tests/kernel/run).
struct GadgetConfig
{
    std::string tty;     // the device side, /dev/ttyGS0
    std::string udcFile; // the gadget's UDC file in configfs
    std::string udcName; // what to write there to plug the gadget in

    // nullopt outside the VM.
    static std::optional<GadgetConfig> FromEnvironment();
};

// Serves a Device on the gadget's device side.  The descriptor is opened raw
// (the device side starts with the default line settings, so anything it
// sends before the host side is raw would otherwise echo back), and opened
// again after every hang-up: an unplug hangs the device side up for good.
//
// Keep it open while the host side is in use: the ACM function reports the
// device side's close as a carrier drop, and cdc_acm hangs up the host's
// descriptors on it when CLOCAL is clear (as the library leaves the line).
// A drop reported while the host had the port closed is delivered at the
// next open and hangs up that new descriptor.
class GadgetDevice
{
  public:
    // Throws std::runtime_error when the device side does not open within a
    // few seconds.
    explicit GadgetDevice(std::string tty, std::shared_ptr<zelpvdev::Device> device = nullptr);
    ~GadgetDevice();
    GadgetDevice(const GadgetDevice&) = delete;
    GadgetDevice& operator=(const GadgetDevice&) = delete;

    zelpvdev::Device& device() { return *device_; }

    // How often the device side has been opened and has been hung up.  It is
    // served while opens() > hangups(), unless DropCarrier() holds it closed.
    unsigned opens() const;
    unsigned hangups() const;
    // Waits until the device side has been hung up `n` times in all and is
    // served again; false on time-out.
    bool waitServedAfterHangups(unsigned n, std::chrono::milliseconds timeout) const;

    // A carrier drop: closes the device side and keeps it closed until
    // RaiseCarrier().  Returns once it is closed, with the time just before
    // the close.
    std::chrono::steady_clock::time_point DropCarrier();
    // Opens the device side again and serves it; returns once it is served,
    // with the time just before the open that raised the carrier, or nullopt
    // when it did not open in `timeout`.
    std::optional<std::chrono::steady_clock::time_point>
    RaiseCarrier(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  private:
    void Watch();
    void Wake(char what);
    void Shutdown();

    std::string tty_;
    std::shared_ptr<zelpvdev::Device> device_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    unsigned opens_ = 0;
    unsigned hangups_ = 0;
    bool held_ = false; // DropCarrier() keeps the device side closed
    unsigned dropRequests_ = 0;
    unsigned dropsDone_ = 0;
    std::chrono::steady_clock::time_point closedAt_{};
    std::chrono::steady_clock::time_point openedAt_{};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// The gadget's binding to its USB device controller.  Unbinding is a real
// unplug: cdc_acm removes the node and hangs up every descriptor on it.
class Udc
{
  public:
    Udc(std::string file, std::string name);
    void Unplug(); // throws std::system_error when configfs refuses
    void Plug();

  private:
    void Write(const std::string& text);
    std::string file_;
    std::string name_;
};

// A gadget of its own with several ACM functions, made in configfs beside the
// VM's gadget (whose UDC file is `mainUdcFile`), for tests that need two host
// nodes on the real driver.  While it lives it has the UDC: the constructor
// unbinds the VM's gadget, the destructor unbinds and removes this one and
// binds the VM's gadget again, returning once its /dev/ttyACM0 is back.
// Host nodes follow the functions' order (/dev/ttyACM0 the first
// function's, ...), and an unbind and bind keeps it.
class MultiAcmGadget
{
  public:
    // Throws std::runtime_error (or std::system_error) when a step fails;
    // whatever was made by then is removed again.  The VM's gadget is bound
    // again afterwards only if it was bound before.
    MultiAcmGadget(const std::string& mainUdcFile, std::string udcName, int functions);
    ~MultiAcmGadget();
    MultiAcmGadget(const MultiAcmGadget&) = delete;
    MultiAcmGadget& operator=(const MultiAcmGadget&) = delete;

    // The device side of each function, /dev/ttyGSn, in the functions' order.
    const std::vector<std::string>& ttys() const { return ttys_; }
    void Bind();   // plugs it in
    void Unbind(); // unplugs it

  private:
    void Remove();

    std::string mainUdcFile_;
    std::string udcName_;
    std::string dir_;
    int functions_ = 0;
    bool mainUnbound_ = false;
    std::vector<std::string> ttys_;
};

// A fresh plug with the device side served: unplugs the gadget if a node is
// there, plugs it in and waits for /dev/ttyACM0, so that nothing an earlier
// program left in flight (data, a carrier drop) is still there.  Throws
// std::runtime_error when a step does not complete in time.
void FreshPlug(Udc& udc, GadgetDevice& gadget);

// The /dev/ttyACM* nodes that exist now, sorted by number.
std::vector<std::string> AcmNodes();
// Waits until the nodes are exactly `expected`; false on time-out.
bool WaitForAcmNodes(const std::vector<std::string>& expected, std::chrono::milliseconds timeout);
// Descriptors of process `pid` (0: this one) on /dev/ttyACM* nodes, by their
// link targets (a node removed since shows as "/dev/ttyACM0 (deleted)").
std::vector<std::string> AcmDescriptors(pid_t pid = 0);
// Number of descriptors of this process.
int CountDescriptors();
// Polls until there are at most `limit` descriptors or `seconds` have
// passed; returns the last count.
int WaitDescriptorsAtMost(int limit, double seconds);

// Puts a terminal descriptor in raw mode, 8 bits, receiver on, no modem
// control.  Returns false when the terminal calls fail.
bool MakeRaw(int fd);

} // namespace kernel
