// What the real cdc_acm driver shows the host while the device side of the
// kernel test VM's gadget (tests/kernel/run) has /dev/ttyGS0 closed: a carrier
// drop with the node staying.  The program measures, without the library:
//
//   1   what the descriptor the host had open through the drop gives (modem
//       lines, read, write, poll, TIOCMIWAIT), and whether the node stays
//   2   whether a new descriptor opens while the carrier is down (with and
//       without O_NONBLOCK, CLOCAL clear and set), what its modem lines
//       read, whether the old descriptor's flock still holds, what becomes
//       of bytes written while the carrier is down, what TIOCMIWAIT reports;
//       2b: a drop with CLOCAL set
//   3   N drops and returns on a descriptor kept through the drop: how long
//       after the device side's open the modem bits show (read every
//       millisecond), and when a probe (identity request, 64 bytes back)
//       first succeeds when the lines are read every 20 ms
//   4   for comparison, a drop with no descriptor kept
//   5   an unplug while a descriptor waits for the carrier: the node number
//       of the next plug-in, with it open and closed
//
//   tests/kernel/run -- build/<dir>/bench/kernel/zelp_kernel_carrier [--cycles N]
//
// Outside the VM it prints SKIPPED and exits 77.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serial.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gadget.h"
#include "samples.h"
#include "zelpvdev/device.h"

namespace
{

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kNode = "/dev/ttyACM0";

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

std::string ErrnoText(int error)
{
    return std::string(strerrorname_np(error) ? strerrorname_np(error) : "?") + " (" +
           std::strerror(error) + ")";
}

// The result of a call: "0", "5 bytes" or the errno.
std::string Result(long value, int error, const char* unit = nullptr)
{
    if (value < 0)
        return "-1 " + ErrnoText(error);
    return std::to_string(value) + (unit ? std::string(" ") + unit : std::string());
}

class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
        {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void Reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// --- the host side's view ----------------------------------------------------------

// Modem lines: the bits, or -errno.
int ModemLines(int fd)
{
    int bits = 0;
    return ::ioctl(fd, TIOCMGET, &bits) == 0 ? bits : -errno;
}

std::string LinesText(int lines)
{
    if (lines < 0)
        return "TIOCMGET fails: " + ErrnoText(-lines);
    static const std::pair<int, const char*> kBits[] = {
        {TIOCM_LE, "LE"}, {TIOCM_DTR, "DTR"}, {TIOCM_RTS, "RTS"},
        {TIOCM_ST, "ST"}, {TIOCM_SR, "SR"},   {TIOCM_CTS, "CTS"},
        {TIOCM_CD, "CD"}, {TIOCM_RI, "RI"},   {TIOCM_DSR, "DSR"}};
    std::string text;
    for (const auto& bit : kBits)
    {
        if (lines & bit.first)
            text += std::string(text.empty() ? "" : " ") + bit.second;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%03x", lines);
    return std::string(hex) + " [" + text + "]";
}

std::string PollText(int fd, int events)
{
    pollfd p{fd, static_cast<short>(events), 0};
    const int n = ::poll(&p, 1, 0);
    if (n < 0)
        return "poll fails: " + ErrnoText(errno);
    static const std::pair<int, const char*> kEvents[] = {
        {POLLIN, "IN"},         {POLLPRI, "PRI"},       {POLLOUT, "OUT"},
        {POLLERR, "ERR"},       {POLLHUP, "HUP"},       {POLLNVAL, "NVAL"},
        {POLLRDNORM, "RDNORM"}, {POLLWRNORM, "WRNORM"}, {POLLRDHUP, "RDHUP"}};
    std::string text;
    for (const auto& e : kEvents)
    {
        if (p.revents & e.first)
            text += std::string(text.empty() ? "" : " ") + e.second;
    }
    return text.empty() ? "none" : text;
}

std::string CountersText(int fd)
{
    serial_icounter_struct c{};
    if (::ioctl(fd, TIOCGICOUNT, &c) != 0)
        return "TIOCGICOUNT fails: " + ErrnoText(errno);
    char text[160];
    std::snprintf(text, sizeof text, "dcd %d dsr %d cts %d rng %d rx %d tx %d", c.dcd, c.dsr, c.cts,
                  c.rng, c.rx, c.tx);
    return text;
}

int OutputQueued(int fd)
{
    int n = 0;
    return ::ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -errno;
}

int InputQueued(int fd)
{
    int n = 0;
    return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -errno;
}

std::optional<bool> ClocalSet(int fd)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return std::nullopt;
    return (t.c_cflag & CLOCAL) != 0;
}

// The line as a connection uses it: raw, 115200, CLOCAL as asked (clear
// makes a carrier drop hang the port up).
bool Configure(int fd, bool clocal)
{
    termios t{};
    if (::tcgetattr(fd, &t) != 0)
        return false;
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD;
    if (clocal)
        t.c_cflag |= CLOCAL;
    else
        t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    ::cfsetospeed(&t, B115200);
    ::cfsetispeed(&t, B115200);
    return ::tcsetattr(fd, TCSANOW, &t) == 0;
}

Fd OpenNode(int extraFlags, int* error)
{
    Fd fd(::open(kNode, O_RDWR | O_NOCTTY | O_CLOEXEC | extraFlags));
    *error = fd.valid() ? 0 : errno;
    return fd;
}

std::string FlockText(int fd)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return "granted";
    return "refused: " + ErrnoText(errno);
}

// Waits for POLLHUP (or POLLERR) on fd; the time it came, nullopt on time-out.
std::optional<Clock::time_point> WaitHangUp(int fd, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    for (;;)
    {
        pollfd p{fd, 0, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count())));
        if (n > 0 && (p.revents & (POLLHUP | POLLERR)))
            return Clock::now();
        if (n == 0 || (n < 0 && errno != EINTR))
            return std::nullopt;
    }
}

enum class ProbeResult
{
    Ok,
    WriteFailed,
    NoAnswer,
    Short,
    Wrong,
    HungUp
};

const char* ProbeText(ProbeResult r)
{
    switch (r)
    {
    case ProbeResult::Ok:
        return "ok";
    case ProbeResult::WriteFailed:
        return "write failed";
    case ProbeResult::NoAnswer:
        return "no answer";
    case ProbeResult::Short:
        return "short answer";
    case ProbeResult::Wrong:
        return "wrong answer";
    case ProbeResult::HungUp:
        return "hung up";
    }
    return "?";
}

// The identity exchange the library makes: the request, then 64 bytes
// within `timeout`.
ProbeResult Probe(int fd, const zelpvdev::Bytes& expected, std::chrono::milliseconds timeout)
{
    const zelpvdev::Bytes request = zelpvdev::identityRequest();
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
        return ProbeResult::WriteFailed;
    zelpvdev::Bytes got(zelpvdev::kIdentitySize);
    std::size_t have = 0;
    const auto end = Clock::now() + timeout;
    while (have < got.size())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return have == 0 ? ProbeResult::NoAnswer : ProbeResult::Short;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return ProbeResult::HungUp;
        const ssize_t n = ::read(fd, got.data() + have, got.size() - have);
        if (n == 0)
            return ProbeResult::HungUp;
        if (n > 0)
            have += static_cast<std::size_t>(n);
        else if (errno != EAGAIN && errno != EINTR)
            return ProbeResult::HungUp;
    }
    return got == expected ? ProbeResult::Ok : ProbeResult::Wrong;
}

// A descriptor on the node as the library holds a connection's: non-blocking,
// flocked, raw with CLOCAL clear.  Throws when it cannot be had.
Fd Connect()
{
    int error = 0;
    Fd fd = OpenNode(O_NONBLOCK, &error);
    if (!fd.valid())
        throw std::runtime_error(std::string("open ") + kNode + ": " + ErrnoText(error));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error(std::string("flock ") + kNode + ": " + ErrnoText(errno));
    if (!Configure(fd.get(), false))
        throw std::runtime_error(std::string("termios ") + kNode + ": " + ErrnoText(errno));
    return fd;
}

// --- blocking calls, ended by a signal if need be ------------------------------------

void NoOp(int) {}

// A blocking open of the node, closed again at once: 0 or -1 and errno.
std::pair<long, int> OpenAndClose()
{
    const int fd = ::open(kNode, O_RDWR | O_NOCTTY | O_CLOEXEC);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    return {fd >= 0 ? 0 : -1, error};
}

// Waits for a change of CD or DSR: the ioctl's result and errno.
std::pair<long, int> WaitModemChange(int fd)
{
    const int result = ::ioctl(fd, TIOCMIWAIT, TIOCM_CD | TIOCM_DSR);
    return {result, errno};
}

// Runs `call` on a thread of its own; Wait() gives its result once it has
// returned, or interrupts it with SIGUSR1 (no SA_RESTART) when it is still
// blocked, and says so.
class Blocking
{
  public:
    explicit Blocking(std::function<std::pair<long, int>()> call)
    {
        thread_ = std::thread(
            [this, call]
            {
                handle_ = ::pthread_self();
                started_.set_value();
                const auto result = call();
                returnedAt_ = Clock::now();
                value_ = result.first;
                error_ = result.second;
                done_ = true;
            });
        started_.get_future().wait();
    }
    ~Blocking()
    {
        if (thread_.joinable())
            Wait(0ms);
    }
    bool done() const { return done_; }
    // Waits up to `timeout` for the call to return of itself.
    bool WaitReturned(std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        while (!done_ && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        return done_;
    }
    // Returns whether the call returned of itself; interrupts and joins it.
    bool Wait(std::chrono::milliseconds timeout)
    {
        const bool returned = WaitReturned(timeout);
        while (!done_)
        {
            ::pthread_kill(handle_, SIGUSR1);
            std::this_thread::sleep_for(5ms);
        }
        thread_.join();
        return returned;
    }
    long value() const { return value_; }
    int error() const { return error_; }
    Clock::time_point returnedAt() const { return returnedAt_; }

  private:
    std::thread thread_;
    std::promise<void> started_;
    pthread_t handle_{};
    std::atomic<bool> done_{false};
    long value_ = 0;
    int error_ = 0;
    Clock::time_point returnedAt_{};
};

// What a blocking open of the node does within 500 ms.
std::string BlockingOpenText()
{
    Blocking open(OpenAndClose);
    if (!open.Wait(500ms))
        return "still blocked after 500 ms; a signal ended it";
    return Result(open.value(), open.error());
}

// --- the measurements ----------------------------------------------------------------

struct Context
{
    kernel::GadgetDevice& gadget;
    kernel::Udc& udc;
    zelpvdev::Bytes expected; // the identity answer
};

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

bool NodeExists()
{
    struct stat st
    {
    };
    return ::stat(kNode, &st) == 0;
}

// A drop on a connected descriptor: what it gives afterwards.  Returns the
// hung-up descriptor, still open and flocked.
Fd HangUpFacts(Context& c)
{
    Say("== 1. the carrier drop on a connected descriptor");
    Fd old = Connect();
    Say("probe before the drop: %s", ProbeText(Probe(old.get(), c.expected, 1000ms)));
    Say("modem lines while connected: %s", LinesText(ModemLines(old.get())).c_str());
    Say("counters while connected: %s", CountersText(old.get()).c_str());

    const int fd = old.get();
    Blocking miwait([fd] { return WaitModemChange(fd); });
    std::this_thread::sleep_for(50ms);
    const auto dropped = c.gadget.DropCarrier();
    const auto hup = WaitHangUp(fd, 3000ms);
    if (hup)
        Say("POLLHUP on the old descriptor %.1f ms after the device side's close",
            Ms(*hup - dropped));
    else
        Say("no POLLHUP on the old descriptor within 3 s");
    const bool returned = miwait.Wait(1000ms);
    if (returned)
        Say("TIOCMIWAIT(CD|DSR) started while connected returned %s, %.1f ms after the close",
            Result(miwait.value(), miwait.error()).c_str(), Ms(miwait.returnedAt() - dropped));
    else
        Say("TIOCMIWAIT(CD|DSR) started while connected did not return within 1 s of the hang-up;"
            " a signal ended it: %s",
            Result(miwait.value(), miwait.error()).c_str());

    Say("after the hang-up, on the old descriptor:");
    Say("  TIOCMGET: %s", LinesText(ModemLines(fd)).c_str());
    Say("  TIOCGICOUNT: %s", CountersText(fd).c_str());
    char byte = 0;
    const ssize_t r = ::read(fd, &byte, 1);
    const int readError = errno;
    Say("  read: %s", Result(r, readError, "bytes").c_str());
    const zelpvdev::Bytes request = zelpvdev::identityRequest();
    const ssize_t w = ::write(fd, request.data(), request.size());
    const int writeError = errno;
    Say("  write: %s", Result(w, writeError, "bytes").c_str());
    Say("  poll(IN|OUT): %s", PollText(fd, POLLIN | POLLOUT).c_str());
    const auto clocal = ClocalSet(fd);
    Say("  tcgetattr: %s", clocal ? "works" : ErrnoText(errno).c_str());
    Blocking late([fd] { return WaitModemChange(fd); });
    const bool lateReturned = late.Wait(300ms);
    Say("  TIOCMIWAIT(CD|DSR): %s%s", Result(late.value(), late.error()).c_str(),
        lateReturned ? ", at once" : ", only when a signal ended it");
    Say("the node %s", NodeExists() ? "stays" : "is gone");
    return old;
}

// While the carrier is down: new descriptors, the old one's flock, blocking
// opens, bytes written.  Returns the new descriptor, flocked and configured
// as a connection's; the old one is closed.
Fd DownFacts(Context& c, Fd old)
{
    Say("== 2. while the carrier is down");
    int error = 0;
    auto t0 = Clock::now();
    Fd fresh = OpenNode(O_NONBLOCK, &error);
    Say("open(O_NONBLOCK) with the hung-up descriptor still open: %s, %.1f ms",
        fresh.valid() ? "works" : ErrnoText(error).c_str(), Ms(Clock::now() - t0));
    if (!fresh.valid())
        throw std::runtime_error("no descriptor while the carrier is down");
    const auto clocal = ClocalSet(fresh.get());
    Say("CLOCAL on the new descriptor at open: %s", !clocal ? "?" : *clocal ? "set" : "clear");
    Say("modem lines on the new descriptor: %s", LinesText(ModemLines(fresh.get())).c_str());
    Say("counters on the new descriptor: %s", CountersText(fresh.get()).c_str());
    Say("poll(IN|OUT) on the new descriptor: %s", PollText(fresh.get(), POLLIN | POLLOUT).c_str());
    Say("flock on the new descriptor, the hung-up one still open and flocked: %s",
        FlockText(fresh.get()).c_str());
    old.Reset();
    Say("flock on the new descriptor once the hung-up one is closed: %s",
        FlockText(fresh.get()).c_str());
    if (!Configure(fresh.get(), false))
        throw std::runtime_error("termios on the new descriptor: " + ErrnoText(errno));

    // Blocking opens: with CLOCAL set first (they should not wait), then clear.
    Configure(fresh.get(), true);
    Say("blocking open (no O_NONBLOCK) beside it, CLOCAL set: %s", BlockingOpenText().c_str());
    Configure(fresh.get(), false);
    Say("blocking open (no O_NONBLOCK) beside it, CLOCAL clear: %s", BlockingOpenText().c_str());
    Say("modem lines after the blocking opens: %s", LinesText(ModemLines(fresh.get())).c_str());

    // Bytes written while the carrier is down, and the return seen by a
    // blocking open and by TIOCMIWAIT.
    const zelpvdev::Bytes request = zelpvdev::identityRequest();
    const ssize_t w = ::write(fresh.get(), request.data(), request.size());
    const int writeError = errno;
    Say("write of the identity request while down: %s", Result(w, writeError, "bytes").c_str());
    std::this_thread::sleep_for(200ms);
    Say("TIOCOUTQ 200 ms later: %d", OutputQueued(fresh.get()));

    const int fd = fresh.get();
    {
        // A wait on a descriptor that another thread closes.
        int error = 0;
        Fd other = OpenNode(O_NONBLOCK, &error);
        const int otherFd = other.get();
        Blocking closed([otherFd] { return WaitModemChange(otherFd); });
        std::this_thread::sleep_for(50ms);
        other.Reset();
        const bool returned = closed.Wait(500ms);
        Say("TIOCMIWAIT on a descriptor another thread closes: %s",
            returned ? Result(closed.value(), closed.error()).c_str()
                     : ("still blocked 500 ms after the close; a signal ended it: " +
                        Result(closed.value(), closed.error()))
                           .c_str());
    }
    Blocking miwait([fd] { return WaitModemChange(fd); });
    std::this_thread::sleep_for(100ms);
    Say("TIOCMIWAIT(CD|DSR) on the kept descriptor before the return: %s",
        miwait.done() ? "returned" : "waits");
    c.gadget.device().clearLog();
    const auto raised = c.gadget.RaiseCarrier();
    if (!raised)
        throw std::runtime_error("the device side did not open again");
    const bool miwaitReturned = miwait.Wait(2000ms);
    Say("TIOCMIWAIT(CD|DSR) on the kept descriptor: %s, %.1f ms after the device side's open",
        miwaitReturned ? Result(miwait.value(), miwait.error()).c_str() : "not returned in 2 s",
        miwaitReturned ? Ms(miwait.returnedAt() - *raised) : 0.0);
    Say("modem lines after the return: %s", LinesText(ModemLines(fd)).c_str());
    Say("counters after the return: %s", CountersText(fd).c_str());

    // What became of the request written while the carrier was down.
    std::this_thread::sleep_for(300ms);
    const auto log = c.gadget.device().log();
    Say("the device side received %zu bytes after its open (%s); TIOCOUTQ %d; the host has %d "
        "bytes to read",
        log.receivedBytes(), zelpvdev::toHex(log.receivedConcat()).c_str(), OutputQueued(fd),
        InputQueued(fd));
    ::tcflush(fd, TCIOFLUSH);
    Say("probe on the kept descriptor after a flush: %s", ProbeText(Probe(fd, c.expected, 1000ms)));
    return fresh;
}

// A drop on a connection with CLOCAL set: no hang-up, only the lines change.
void ClocalFacts(Context& c, int fd)
{
    Say("== 2b. a drop and return with CLOCAL set on the connection");
    Configure(fd, true);
    const auto dropped = c.gadget.DropCarrier();
    const auto hup = WaitHangUp(fd, 300ms);
    Say("drop: %s; lines %s; poll(IN|OUT) %s", hup ? "POLLHUP" : "no POLLHUP within 300 ms",
        LinesText(ModemLines(fd)).c_str(), PollText(fd, POLLIN | POLLOUT).c_str());
    if (hup)
        Say("  POLLHUP after %.1f ms", Ms(*hup - dropped));
    if (!c.gadget.RaiseCarrier())
        throw std::runtime_error("the device side did not open again");
    std::this_thread::sleep_for(50ms);
    Say("return: lines %s; probe %s", LinesText(ModemLines(fd)).c_str(),
        ProbeText(Probe(fd, c.expected, 1000ms)));
    Configure(fd, false);
}

struct Cycle
{
    double hangUpMs = -1;    // device side's close -> POLLHUP on the connection
    double reopenMs = -1;    // POLLHUP -> the new descriptor open, flocked, configured
    double cdMs = -1;        // device side's open -> CD (read every millisecond)
    double dsrMs = -1;       // device side's open -> DSR (read every millisecond)
    double seenMs = -1;      // device side's open -> CD seen at a 20 ms read
    double probedMs = -1;    // device side's open -> probe succeeded
    int probes = 0;          // probes until one succeeded
    std::string failures;    // why earlier probes failed
    std::string downLines;   // modem lines while down
    std::string transitions; // every change of the lines from the drop to the probe
};

// One drop and return on the connection `conn`; it is replaced by the
// descriptor kept through the drop.
Cycle MeasureCycle(Context& c, Fd& conn, std::chrono::milliseconds down)
{
    Cycle r;
    const auto dropped = c.gadget.DropCarrier();
    const auto hup = WaitHangUp(conn.get(), 3000ms);
    if (!hup)
        throw std::runtime_error("no hang-up after the carrier drop");
    r.hangUpMs = Ms(*hup - dropped);
    int error = 0;
    Fd kept = OpenNode(O_NONBLOCK, &error);
    if (!kept.valid())
        throw std::runtime_error("open while down: " + ErrnoText(error));
    conn.Reset();
    if (::flock(kept.get(), LOCK_EX | LOCK_NB) != 0 || !Configure(kept.get(), false))
        throw std::runtime_error("flock or termios while down: " + ErrnoText(errno));
    r.reopenMs = Ms(Clock::now() - *hup);
    r.downLines = LinesText(ModemLines(kept.get()));
    const int fd = kept.get();

    // The fine reader: every change of the lines, with its time.
    std::atomic<bool> stop{false};
    std::vector<std::pair<Clock::time_point, int>> changes;
    std::thread fine(
        [&]
        {
            int last = ModemLines(fd);
            changes.emplace_back(Clock::now(), last);
            while (!stop)
            {
                const int lines = ModemLines(fd);
                if (lines != last)
                    changes.emplace_back(Clock::now(), lines);
                last = lines;
                std::this_thread::sleep_for(1ms);
            }
        });
    // The library's way: the lines every 20 ms, a probe once CD is up.
    Clock::time_point seen{};
    Clock::time_point probed{};
    std::thread coarse(
        [&]
        {
            auto next = Clock::now();
            const auto end = next + down + 5000ms;
            while (Clock::now() < end)
            {
                const int lines = ModemLines(fd);
                if (lines >= 0 && (lines & TIOCM_CD))
                {
                    if (seen == Clock::time_point{})
                        seen = Clock::now();
                    ++r.probes;
                    const ProbeResult p = Probe(fd, c.expected, 500ms);
                    if (p == ProbeResult::Ok)
                    {
                        probed = Clock::now();
                        return;
                    }
                    r.failures += std::string(r.failures.empty() ? "" : ", ") + ProbeText(p);
                }
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
    std::this_thread::sleep_for(down);
    const auto raised = c.gadget.RaiseCarrier();
    coarse.join();
    stop = true;
    fine.join();
    if (!raised)
        throw std::runtime_error("the device side did not open again");
    for (const auto& change : changes)
    {
        const double at = Ms(change.first - *raised);
        char text[96];
        std::snprintf(text, sizeof text, "%s%+.1f ms %s", r.transitions.empty() ? "" : "; ", at,
                      LinesText(change.second).c_str());
        r.transitions += text;
        if (change.second >= 0 && change.first >= *raised)
        {
            if (r.cdMs < 0 && (change.second & TIOCM_CD))
                r.cdMs = at;
            if (r.dsrMs < 0 && (change.second & TIOCM_DSR))
                r.dsrMs = at;
        }
    }
    if (seen != Clock::time_point{})
        r.seenMs = Ms(seen - *raised);
    if (probed != Clock::time_point{})
        r.probedMs = Ms(probed - *raised);
    conn = std::move(kept);
    return r;
}

void PrintFigure(const char* name, const std::vector<double>& v, std::size_t of)
{
    Say("%-44s %3zu/%-3zu %8.1f %8.1f %8.1f", name, v.size(), of, bench::Percentile(v, 0),
        bench::Percentile(v, 0.5), bench::Percentile(v, 1));
}

void Cycles(Context& c, Fd& conn, int n)
{
    Say("== 3. %d drops and returns on a descriptor kept through the drop", n);
    std::mt19937 rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
    std::vector<double> hangUp, reopen, cd, dsr, seen, probed;
    int firstProbeFailed = 0;
    const unsigned hangupsBefore = c.gadget.hangups();
    const std::size_t requestsBefore = c.gadget.device().requests().size();
    int probesMade = 0;
    for (int i = 0; i < n; ++i)
    {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 400)(rng)));
        const auto down =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 900)(rng));
        const Cycle r = MeasureCycle(c, conn, down);
        Say("cycle %2d: down %4lld ms, hang-up %.1f ms, new descriptor %.1f ms, lines while down "
            "%s; CD %+.1f ms, DSR %+.1f ms, seen at 20 ms %+.1f ms, probe ok %+.1f ms after %d "
            "probe(s)%s%s",
            i + 1, static_cast<long long>(down.count()), r.hangUpMs, r.reopenMs,
            r.downLines.c_str(), r.cdMs, r.dsrMs, r.seenMs, r.probedMs, r.probes,
            r.failures.empty() ? "" : ": ", r.failures.c_str());
        if (std::getenv("ZELP_KERNEL_VERBOSE"))
            Say("  lines: %s", r.transitions.c_str());
        hangUp.push_back(r.hangUpMs);
        reopen.push_back(r.reopenMs);
        if (r.cdMs >= 0)
            cd.push_back(r.cdMs);
        if (r.dsrMs >= 0)
            dsr.push_back(r.dsrMs);
        if (r.seenMs >= 0)
            seen.push_back(r.seenMs);
        if (r.probedMs >= 0)
            probed.push_back(r.probedMs);
        firstProbeFailed += r.probes > 1 ? 1 : 0;
        probesMade += r.probes;
    }
    Say("%-44s %7s %8s %8s %8s", "figure (ms)", "count", "min", "median", "max");
    const auto of = static_cast<std::size_t>(n);
    PrintFigure("device side's close -> POLLHUP", hangUp, of);
    PrintFigure("POLLHUP -> new descriptor flocked, raw", reopen, of);
    PrintFigure("device side's open -> CD (1 ms reads)", cd, of);
    PrintFigure("device side's open -> DSR (1 ms reads)", dsr, of);
    PrintFigure("device side's open -> CD seen (20 ms reads)", seen, of);
    PrintFigure("device side's open -> probe ok (20 ms reads)", probed, of);
    Say("cycles whose first probe failed: %d of %d", firstProbeFailed, n);
    constexpr int kReads = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < kReads; ++i)
        ModemLines(conn.get());
    Say("one TIOCMGET: %.1f us (mean of %d)", Ms(Clock::now() - start) * 1000 / kReads, kReads);
    Say("device side: %u hang-ups during the cycles; %zu requests received for %d probes",
        c.gadget.hangups() - hangupsBefore, c.gadget.device().requests().size() - requestsBefore,
        probesMade);
}

// Today's way, for comparison: no descriptor through the drop, a new one
// opened once the device side is back (a blocking open while down first).
// Returns the new connection.
Fd ClosedThroughDrop(Context& c, Fd conn)
{
    Say("== 4. no descriptor kept through the drop");
    c.gadget.DropCarrier();
    if (!WaitHangUp(conn.get(), 3000ms))
        throw std::runtime_error("no hang-up after the carrier drop");
    conn.Reset();
    Say("blocking open (no O_NONBLOCK), no other descriptor, CLOCAL clear: %s",
        BlockingOpenText().c_str());
    std::this_thread::sleep_for(200ms);
    const auto raised = c.gadget.RaiseCarrier();
    if (!raised)
        throw std::runtime_error("the device side did not open again");
    std::this_thread::sleep_for(200ms);
    Fd next = Connect();
    Say("opened 200 ms after the device side's open: lines %s",
        LinesText(ModemLines(next.get())).c_str());
    const auto hup = WaitHangUp(next.get(), 300ms);
    Say("  %s; probe %s", hup ? "hung up at once" : "no hang-up within 300 ms",
        ProbeText(Probe(next.get(), c.expected, 1000ms)));
    if (hup)
    {
        next = Connect();
        Say("  the next descriptor: lines %s, probe %s", LinesText(ModemLines(next.get())).c_str(),
            ProbeText(Probe(next.get(), c.expected, 1000ms)));
    }
    return next;
}

// An unplug while a descriptor waits for the carrier, and the next plug-in
// with it still open, then closed.
void UnplugWhileWaiting(Context& c, Fd conn)
{
    Say("== 5. an unplug while a descriptor waits for the carrier");
    c.gadget.DropCarrier();
    if (!WaitHangUp(conn.get(), 3000ms))
        throw std::runtime_error("no hang-up after the carrier drop");
    int error = 0;
    Fd kept = OpenNode(O_NONBLOCK, &error);
    conn.Reset();
    if (!kept.valid() || ::flock(kept.get(), LOCK_EX | LOCK_NB) != 0 ||
        !Configure(kept.get(), false))
        throw std::runtime_error("no descriptor while the carrier is down");

    const pid_t child = ::fork();
    if (child == 0)
    {
        const int fd = ::open(kNode, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        const int ok = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::_exit(fd < 0 ? 2 : ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    Say("another process's flock on the node while it is kept: %s", code == 0   ? "granted"
                                                                    : code == 1 ? "refused"
                                                                                : "could not open");

    // The last close while the carrier is down, as ZELPFree would make it.
    const auto closing = Clock::now();
    kept.Reset();
    Say("closing the waiting descriptor (the last one): %.2f ms", Ms(Clock::now() - closing));
    kept = OpenNode(O_NONBLOCK, &error);
    if (!kept.valid() || ::flock(kept.get(), LOCK_EX | LOCK_NB) != 0)
        throw std::runtime_error("no descriptor while the carrier is down");

    const auto unbound = Clock::now();
    c.udc.Unplug();
    const auto hup = WaitHangUp(kept.get(), 3000ms);
    if (hup)
        Say("UDC unbind: POLLHUP on the waiting descriptor after %.1f ms; then %s",
            Ms(*hup - unbound), LinesText(ModemLines(kept.get())).c_str());
    else
        Say("UDC unbind: no POLLHUP on the waiting descriptor within 3 s");
    {
        // What a reopen right after that hang-up gives, node or no node.
        int reopenError = 0;
        const bool present = NodeExists();
        Fd reopened = OpenNode(O_NONBLOCK, &reopenError);
        Say("a new open at once: %s (the node %s at the open)",
            reopened.valid() ? "works" : ErrnoText(reopenError).c_str(),
            present ? "still there" : "already gone");
    }
    const bool gone = kernel::WaitForAcmNodes({}, 3s);
    Say("the node %s", gone ? "is removed" : "stays");
    // The device side is still closed: it opens again before the plug-in.
    if (!gone || !c.gadget.RaiseCarrier())
        throw std::runtime_error("the unplug did not complete");
    c.udc.Plug();
    std::vector<std::string> nodes;
    const auto end = Clock::now() + 10s;
    while ((nodes = kernel::AcmNodes()).empty() && Clock::now() < end)
        std::this_thread::sleep_for(5ms);
    Say("plugged in again with the waiting descriptor still open: %s",
        nodes.empty() ? "no node" : nodes.front().c_str());
    kept.Reset();
    kernel::FreshPlug(c.udc, c.gadget);
    nodes = kernel::AcmNodes();
    Say("after closing it, unplug and plug-in: %s",
        nodes.empty() ? "no node" : nodes.front().c_str());
    Fd next = Connect();
    Say("a new connection on %s: probe %s", kNode,
        ProbeText(Probe(next.get(), c.expected, 1000ms)));
}

int Run(int cycles)
{
    const auto config = kernel::GadgetConfig::FromEnvironment();
    if (!config)
    {
        std::printf("SKIPPED: not inside the kernel test VM (run it through tests/kernel/run)\n");
        return 77;
    }
    struct sigaction sa
    {
    };
    sa.sa_handler = NoOp; // no SA_RESTART: a blocked call returns EINTR
    ::sigaction(SIGUSR1, &sa, nullptr);

    auto device = std::make_shared<zelpvdev::Device>();
    kernel::GadgetDevice gadget(config->tty, device);
    kernel::Udc udc(config->udcFile, config->udcName);
    kernel::FreshPlug(udc, gadget);
    Context c{gadget, udc,
              zelpvdev::identityAnswer(zelpvdev::IdentityFault::None, device->identity())};
    utsname uts{};
    ::uname(&uts);
    Say("kernel %s, %u CPUs, node %s", uts.release, std::thread::hardware_concurrency(), kNode);

    Fd conn = DownFacts(c, HangUpFacts(c));
    ClocalFacts(c, conn.get());
    Cycles(c, conn, cycles);
    UnplugWhileWaiting(c, ClosedThroughDrop(c, std::move(conn)));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    int cycles = 20;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--cycles" && i + 1 < argc)
            cycles = std::atoi(argv[++i]);
        else
        {
            std::fprintf(stderr, "usage: zelp_kernel_carrier [--cycles N]\n");
            return 2;
        }
    }
    if (cycles < 1)
    {
        std::fprintf(stderr, "zelp_kernel_carrier: --cycles must be at least 1\n");
        return 2;
    }
    try
    {
        return Run(cycles);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "kernel-carrier: %s\n", e.what());
        return 1;
    }
}
