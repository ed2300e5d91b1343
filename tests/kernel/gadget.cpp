/*
 * Puts a simulated device behind the serial port of a Linux USB gadget, so that the host side gets
 * a real /dev/ttyACM node, and lets tests plug, unplug and drop the carrier. A watcher thread owns
 * the device-side descriptor: it opens the tty, hands it to the simulated device, and closes and
 * reopens it after a hang-up or on request. Callers change the shared state under the mutex, wake
 * the watcher through a pipe and wait for counters it advances. Plugging goes through a gadget's
 * UDC file, and its effect is seen by polling /dev.
 */
#include "gadget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kernel
{

namespace
{
// What a byte on the wake pipe asks of the watcher.
constexpr char kStop = 1;
constexpr char kLook = 2; // look at held_ again

// The text goes out in a single write, as an attribute file takes its value from one write; a
// short write counts as a failure. Without O_CREAT, a path that does not exist throws.
void WriteText(const std::string& file, const std::string& text)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + file);
    const ssize_t n = ::write(fd, text.data(), text.size());
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size()))
        throw std::system_error(error, std::generic_category(), "write to " + file);
}

// Reads at most 63 bytes and drops newlines and spaces at the end, so "0\n" gives "0". A failed
// read gives an empty string, just as an empty file does; a failed open throws.
std::string ReadText(const std::string& file)
{
    char text[64] = {};
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "open " + file);
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    std::string value(text, n > 0 ? static_cast<size_t>(n) : 0);
    while (!value.empty() && (value.back() == '\n' || value.back() == ' '))
        value.pop_back();
    return value;
}

void MakeDir(const std::string& dir)
{
    if (::mkdir(dir.c_str(), 0755) != 0)
        throw std::system_error(errno, std::generic_category(), "mkdir " + dir);
}

// Index 0 gives acm.multi0. The function's directory and its link in the configuration share this
// name, so removal can rebuild both paths from the index.
std::string FunctionName(int index)
{
    return "acm.multi" + std::to_string(index);
}
} // namespace

std::optional<GadgetConfig> GadgetConfig::FromEnvironment()
{
    const char* vm = std::getenv("ZELP_KERNEL_VM");
    const char* tty = std::getenv("ZELP_KERNEL_GADGET_TTY");
    const char* file = std::getenv("ZELP_KERNEL_UDC");
    const char* name = std::getenv("ZELP_KERNEL_UDC_NAME");
    if (vm == nullptr || std::strcmp(vm, "1") != 0 || tty == nullptr || file == nullptr ||
        name == nullptr || *tty == '\0' || *file == '\0' || *name == '\0')
    {
        return std::nullopt;
    }
    return GadgetConfig{tty, file, name};
}

bool MakeRaw(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    // cfmakeraw() leaves these two alone: CLOCAL makes the line ignore modem control, CREAD lets
    // it receive.
    t.c_cflag |= CLOCAL | CREAD;
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

GadgetDevice::GadgetDevice(std::string tty, std::shared_ptr<zelpvdev::Device> device)
    : tty_(std::move(tty)),
      device_(device ? std::move(device) : std::make_shared<zelpvdev::Device>())
{
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    thread_ = std::thread([this] { Watch(); });
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(5), [this] { return opens_ > 0; }))
    {
        // The watcher takes mutex_ too, so joining it with the lock held could hang. The
        // destructor does not run for a constructor that throws, hence the explicit Shutdown().
        lock.unlock();
        Shutdown();
        throw std::runtime_error("the device side " + tty_ + " did not open");
    }
}

GadgetDevice::~GadgetDevice()
{
    Shutdown();
}

void GadgetDevice::Wake(char what)
{
    while (::write(wake_[1], &what, 1) < 0 && errno == EINTR)
    {
    }
}

// Each request gets a number, and the call waits without a time-out until the watcher has
// completed that number: the first drop waits for dropsDone_ to reach 1. The time returned was
// taken just before the close. A drop while already held returns the time of the earlier close.
std::chrono::steady_clock::time_point GadgetDevice::DropCarrier()
{
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = true;
    const unsigned request = ++dropRequests_;
    Wake(kLook);
    changed_.wait(lock, [&] { return dropsDone_ >= request; });
    return closedAt_;
}

// Waits for opens_ to pass the value it had before the wake-up. Call it after DropCarrier(): while
// the device side simply stays open, no new open is counted and the call ends with nullopt at the
// time-out.
std::optional<std::chrono::steady_clock::time_point>
GadgetDevice::RaiseCarrier(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    held_ = false;
    const unsigned before = opens_;
    Wake(kLook);
    if (!changed_.wait_for(lock, timeout, [&] { return opens_ > before; }))
        return std::nullopt;
    return openedAt_;
}

// A second call does nothing, as the thread is no longer joinable and the descriptors are -1. The
// pipe closes after the join because the watcher polls it until it ends.
void GadgetDevice::Shutdown()
{
    if (thread_.joinable())
    {
        Wake(kStop);
        thread_.join();
    }
    for (int& fd : wake_)
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

unsigned GadgetDevice::opens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

unsigned GadgetDevice::hangups() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hangups_;
}

// From one open and no hang-up, an unplug first gives opens_ 1 and hangups_ 1, which is not
// enough; the reopening gives 2 and 1, which satisfies n = 1.
bool GadgetDevice::waitServedAfterHangups(unsigned n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return hangups_ >= n && opens_ > hangups_; });
}

// One round of the outer loop is one state of the device side: held closed, open and served, or
// not open yet. The inner loop sleeps in poll() until that state ends; the code after it stops the
// device and closes the descriptor, and the next round reads held_ afresh.
void GadgetDevice::Watch()
{
    auto lastClose = std::chrono::steady_clock::now();
    for (;;)
    {
        bool held;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            held = held_;
            // The previous round has closed its descriptor by now, so the drop can be reported as
            // done.
            if (held)
            {
                closedAt_ = lastClose;
                dropsDone_ = dropRequests_;
            }
        }
        if (held)
            changed_.notify_all();
        // The device side raises the carrier inside open(): its time is taken
        // before the call, so that what the host sees is never early.
        const auto opening = std::chrono::steady_clock::now();
        const int fd = held ? -1 : ::open(tty_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0 && !MakeRaw(fd))
        {
            ::close(fd);
            return;
        }
        if (fd >= 0)
        {
            device_->start(fd);
            {
                // Counted after start(), so a caller that sees the new count knows the device has
                // been started.
                std::lock_guard<std::mutex> lock(mutex_);
                ++opens_;
                openedAt_ = opening;
            }
            changed_.notify_all();
        }
        // Served: wait for a hang-up (POLLHUP comes whatever the events asked
        // for), a change of held_ or the stop request.  Not open: try again
        // shortly, or once no longer held.
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {fd, 0, 0}};
        bool stop = false;
        bool hangup = false;
        for (;;)
        {
            const int n = ::poll(p, 2, fd >= 0 || held ? -1 : 20);
            if (n < 0 && errno == EINTR)
                continue;
            if (p[0].revents & POLLIN)
            {
                char what[16];
                const ssize_t got = ::read(wake_[0], what, sizeof what);
                bool look = false;
                for (ssize_t i = 0; i < got; ++i)
                {
                    stop = stop || what[i] == kStop;
                    look = look || what[i] == kLook;
                }
                if (stop)
                    break;
                if (look)
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // Leaves the inner loop, so that an open descriptor is closed below and the
                    // next round acts on the new held_.
                    if (held_ != held)
                        break;
                    // A further drop while already held has nothing to close and is done at once.
                    if (held)
                        dropsDone_ = dropRequests_;
                }
                if (held)
                    changed_.notify_all();
                // A hang-up that came together with the wake byte is not lost: the next poll()
                // reports it again.
                continue;
            }
            if (fd < 0 && !held)
                break;
            if (fd >= 0 && (p[1].revents & (POLLHUP | POLLERR | POLLNVAL)))
            {
                hangup = true;
                break;
            }
        }
        if (fd >= 0)
        {
            // The device stops while its descriptor is still open, since a closed number may be
            // reused. The time is taken before close(), so the host cannot see the carrier fall
            // earlier than that.
            device_->stop();
            lastClose = std::chrono::steady_clock::now();
            ::close(fd);
            if (hangup)
            {
                // A close for a drop or a stop is not counted as a hang-up.
                std::lock_guard<std::mutex> lock(mutex_);
                ++hangups_;
            }
            changed_.notify_all();
        }
        if (stop)
            return;
    }
}

Udc::Udc(std::string file, std::string name) : file_(std::move(file)), name_(std::move(name)) {}

void Udc::Write(const std::string& text)
{
    WriteText(file_, text);
}

// An empty line in the UDC file unbinds the gadget from its controller, which the host sees as a
// disconnect.
void Udc::Unplug()
{
    Write("\n");
}

void Udc::Plug()
{
    Write(name_ + "\n");
}

MultiAcmGadget::MultiAcmGadget(const std::string& mainUdcFile, std::string udcName, int functions)
    : mainUdcFile_(mainUdcFile), udcName_(std::move(udcName))
{
    // <configfs>/usb_gadget/<main>/UDC: the new gadget goes beside the main one.
    const std::string mainDir = mainUdcFile_.substr(0, mainUdcFile_.rfind('/'));
    dir_ = mainDir.substr(0, mainDir.rfind('/')) + "/zelp-multi";
    try
    {
        // A controller serves one gadget at a time, so the main one has to give it up. The kernel
        // refuses to unbind a gadget that is not bound, hence the look first; mainUnbound_ makes
        // Remove() bind again only what was unbound here.
        if (!ReadText(mainUdcFile_).empty())
        {
            WriteText(mainUdcFile_, "\n");
            mainUnbound_ = true;
        }
        MakeDir(dir_);
        WriteText(dir_ + "/idVendor", "0x1d6b\n");
        WriteText(dir_ + "/idProduct", "0x0104\n");
        MakeDir(dir_ + "/strings/0x409");
        WriteText(dir_ + "/strings/0x409/product", "zelp test gadget, several functions\n");
        MakeDir(dir_ + "/configs/c.1");
        for (; functions_ < functions; ++functions_)
        {
            const std::string function = dir_ + "/functions/" + FunctionName(functions_);
            MakeDir(function);
            const std::string link = dir_ + "/configs/c.1/" + FunctionName(functions_);
            // Remove() goes by functions_, which does not count this function yet, so its
            // directory is removed here.
            if (::symlink(function.c_str(), link.c_str()) != 0)
            {
                ::rmdir(function.c_str());
                throw std::system_error(errno, std::generic_category(), "symlink " + link);
            }
            // The kernel allots the port number, so it is read back: "1" gives /dev/ttyGS1.
            ttys_.push_back("/dev/ttyGS" + ReadText(function + "/port_num"));
        }
        // devtmpfs makes the device sides' nodes a moment after the functions.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (const std::string& tty : ttys_)
        {
            while (::access(tty.c_str(), F_OK) != 0)
            {
                if (std::chrono::steady_clock::now() >= end)
                    throw std::runtime_error(tty + " did not appear");
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
    catch (...)
    {
        // The destructor does not run when the constructor throws, so the partly built gadget is
        // removed here.
        Remove();
        throw;
    }
}

MultiAcmGadget::~MultiAcmGadget()
{
    // Remove() can throw, and an exception leaving a destructor would end the program.
    try
    {
        Remove();
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "removing the gadget %s: %s\n", dir_.c_str(), e.what());
    }
}

void MultiAcmGadget::Bind()
{
    WriteText(dir_ + "/UDC", udcName_ + "\n");
}

void MultiAcmGadget::Unbind()
{
    WriteText(dir_ + "/UDC", "\n");
}

// Takes the gadget down in the reverse order of its making, because configfs refuses to remove a
// directory that is still linked or in use. Results of the removals are ignored, so it also works
// on a partly built gadget.
void MultiAcmGadget::Remove()
{
    if (::access((dir_ + "/UDC").c_str(), F_OK) == 0 && !ReadText(dir_ + "/UDC").empty())
        Unbind();
    for (int i = functions_ - 1; i >= 0; --i)
    {
        ::unlink((dir_ + "/configs/c.1/" + FunctionName(i)).c_str());
        ::rmdir((dir_ + "/functions/" + FunctionName(i)).c_str());
    }
    functions_ = 0;
    ::rmdir((dir_ + "/configs/c.1").c_str());
    ::rmdir((dir_ + "/strings/0x409").c_str());
    ::rmdir(dir_.c_str());
    if (mainUnbound_)
    {
        // Back as the next program expects it: plugged in, its node there.
        mainUnbound_ = false;
        // The old nodes must go first: a lingering /dev/ttyACM0 would pass for the main gadget's
        // node in the wait below.
        WaitForAcmNodes({}, std::chrono::seconds(3));
        WriteText(mainUdcFile_, udcName_ + "\n");
        if (!WaitForAcmNodes({"/dev/ttyACM0"}, std::chrono::seconds(10)))
            throw std::runtime_error("/dev/ttyACM0 did not come back after the gadget's removal");
    }
}

void FreshPlug(Udc& udc, GadgetDevice& gadget)
{
    using namespace std::chrono_literals;
    if (!AcmNodes().empty())
    {
        // Read before the unplug; read after it, the count might already include this hang-up and
        // the wait would be for one more.
        const unsigned hangups = gadget.hangups();
        udc.Unplug();
        if (!WaitForAcmNodes({}, 3s) || !gadget.waitServedAfterHangups(hangups + 1, 3s))
            throw std::runtime_error("the unplug before the plug-in did not complete");
    }
    udc.Plug();
    if (!WaitForAcmNodes({"/dev/ttyACM0"}, 10s))
        throw std::runtime_error("/dev/ttyACM0 did not appear after the plug-in");
}

std::vector<std::string> AcmNodes()
{
    std::vector<std::pair<int, std::string>> nodes;
    if (DIR* dir = ::opendir("/dev"))
    {
        while (dirent* entry = ::readdir(dir))
        {
            const char* name = entry->d_name;
            if (std::strncmp(name, "ttyACM", 6) == 0 && name[6] != '\0')
                nodes.emplace_back(std::atoi(name + 6), std::string("/dev/") + name);
        }
        ::closedir(dir);
    }
    // Sorted by number, so ttyACM2 comes before ttyACM10, which a sort by text would reverse.
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> paths;
    for (auto& node : nodes)
        paths.push_back(std::move(node.second));
    return paths;
}

// The list must match exactly and in AcmNodes() order, so one extra node prevents success and {}
// waits until none is left. Even a zero time-out gets one look.
bool WaitForAcmNodes(const std::vector<std::string>& expected, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;)
    {
        if (AcmNodes() == expected)
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

namespace
{
// The link targets of the descriptors of process `pid` (0: this one).
template <typename F> void ForEachDescriptor(F f, pid_t pid = 0)
{
    const std::string fds = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr)
        return;
    // Listing our own descriptors opens one more, which is skipped; for another process, -1
    // matches no entry.
    const int own = pid == 0 ? ::dirfd(dir) : -1;
    while (dirent* entry = ::readdir(dir))
    {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
            continue;
        char target[512] = {};
        const std::string link = fds + "/" + entry->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        f(n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string());
    }
    ::closedir(dir);
}
} // namespace

std::vector<std::string> AcmDescriptors(pid_t pid)
{
    std::vector<std::string> found;
    ForEachDescriptor(
        [&](const std::string& target)
        {
            // A prefix match also finds a descriptor whose node is gone, which /proc shows as
            // "/dev/ttyACM0 (deleted)".
            if (target.rfind("/dev/ttyACM", 0) == 0)
                found.push_back(target);
        },
        pid);
    return found;
}

int CountDescriptors()
{
    int count = 0;
    ForEachDescriptor([&](const std::string&) { ++count; });
    return count;
}

// Returns the last count, so a result above `limit` means that the time ran out.
int WaitDescriptorsAtMost(int limit, double seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int count = CountDescriptors();
    while (count > limit && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = CountDescriptors();
    }
    return count;
}

} // namespace kernel
