// Helpers of the close tests on the real kernel driver: the output pending on
// a port and the port's closing wait.
#pragma once

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gadget.h"

namespace kernel
{

// What ZELPFree takes when connected and what a failing ZELPConnect(-1, 1000)
// takes in all (its time-out, one search pass and its pause), each with
// generous margin; a closing wait makes either 30 s longer.
constexpr double kFreeWithin = 3.0;
constexpr double kConnectFailsWithin = 6.0;
// exit() right after ZELPFree, with a close of unsent output still under way.
constexpr double kExitWithin = 3.0;

// Output pending on the tty of `path` (TIOCOUTQ), through a second
// descriptor (its close is not the last one, so it does not wait).
inline int PendingOutput(const char* path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int pending = -1;
    if (::ioctl(fd, TIOCOUTQ, &pending) != 0)
        pending = -1;
    ::close(fd);
    return pending;
}

// The port's closing wait in centiseconds; 0 when TIOCGSERIAL fails.
inline unsigned ClosingWait(int fd)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return 0;
    return serial.closing_wait;
}

// Needs CAP_SYS_ADMIN.
inline bool SetClosingWait(int fd, unsigned closingWait)
{
    serial_struct serial{};
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0)
        return false;
    serial.closing_wait = static_cast<unsigned short>(closingWait);
    return ::ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

// Runs `body` on a raw descriptor of /dev/ttyACM0 whose close does not wait:
// the port's closing wait is switched off for it and set to `restore` after.
// Returns what failed, or an empty string.
template <typename F> std::string WithoutClosingWait(unsigned restore, F body)
{
    const int fd = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::string("open /dev/ttyACM0: ") + std::strerror(errno);
    if (!MakeRaw(fd) || !SetClosingWait(fd, ASYNC_CLOSING_WAIT_NONE))
    {
        const std::string error = std::string("raw mode or closing wait: ") + std::strerror(errno);
        ::close(fd);
        return error;
    }
    body(fd);
    ::close(fd);
    const int again = ::open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (again < 0)
        return std::string("open /dev/ttyACM0 again: ") + std::strerror(errno);
    const bool restored = SetClosingWait(again, restore);
    ::close(again);
    return restored ? std::string() : "the closing wait was not restored";
}

// With the device not reading: fills the device's input through a
// descriptor of our own that may close at once, then sends a request as
// short as the probe's and returns how much of it stays pending (0: the
// device took it, the fault does not show; -1: a call failed, see `error`).
inline int FillDeviceInput(unsigned restoreClosingWait, std::string& error)
{
    using Clock = std::chrono::steady_clock;
    error = WithoutClosingWait(restoreClosingWait,
                               [](int fd)
                               {
                                   std::vector<char> chunk(4096, 'x');
                                   const auto start = Clock::now();
                                   while (Clock::now() - start < std::chrono::seconds(5))
                                   {
                                       if (::write(fd, chunk.data(), chunk.size()) > 0)
                                           continue;
                                       pollfd p{fd, POLLOUT, 0};
                                       if (::poll(&p, 1, 300) == 0)
                                           break;
                                   }
                               });
    if (!error.empty())
        return -1;
    int pending = -1;
    error = WithoutClosingWait(restoreClosingWait,
                               [&](int fd)
                               {
                                   if (::write(fd, "\x12\x55\xAA\x00\x00", 5) != 5)
                                       return;
                                   std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                   if (::ioctl(fd, TIOCOUTQ, &pending) != 0)
                                       pending = -1;
                               });
    if (error.empty() && pending < 0)
        error = "the short request was not written or TIOCOUTQ failed";
    return error.empty() ? pending : -1;
}

} // namespace kernel
