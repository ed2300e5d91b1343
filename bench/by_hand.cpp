/*
 * Does the port work with plain system calls: line set-up, a write/poll/read exchange and a search
 * through the nodes in rising order. The scan calls the probe, which opens a node, sets its line
 * and sends the identity request through the same exchange function. A descriptor that comes back
 * is open and belongs to the caller; -1 means none was kept.
 */
#include "by_hand.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "Device.h"
#include "fixture.h"

namespace bench
{

void ConfigureLineByHand(int fd)
{
    termios t;
    if (tcgetattr(fd, &t) != 0)
        return;
    t.c_iflag |= IGNPAR;
    // Replies are binary: ICRNL would turn a 0x0D byte into 0x0A, and IXON would take 0x11 and
    // 0x13 as flow control.
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    t.c_lflag = 0;
    cfsetospeed(&t, B115200);
    tcsetattr(fd, TCSANOW, &t);
}

ssize_t ExchangeByHand(int fd, const unsigned char* cmd, std::size_t len, unsigned char* reply,
                       std::size_t size, int timeoutMs)
{
    if (write(fd, cmd, len) != static_cast<ssize_t>(len))
        return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1)
        return -1;
    return read(fd, reply, size);
}

int ProbeByHand(int node)
{
    char path[64];
    std::snprintf(path, sizeof path, "/dev/ttyACM%d", node);
    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1)
        return -1;
    ConfigureLineByHand(fd);
    static const unsigned char request[5] = {0x12, 0x55, 0xAA, 0x00, 0x00};
    unsigned char block[64] = {};
    // The descriptor is non-blocking, so wait up to 200 ms for room to write before sending.
    pollfd out{fd, POLLOUT, 0};
    if (poll(&out, 1, 200) == 1 &&
        ExchangeByHand(fd, request, sizeof request, block, sizeof block, 300) == 64 &&
        block[5] == 0x54 && block[6] == 0x41 && block[7] == 0x56)
        return fd;
    tcflush(fd, TCOFLUSH);
    close(fd);
    return -1;
}

int ScanByHand()
{
    for (int n = 0; n <= DEVICE_SCAN_LAST_PORT; ++n)
    {
        const int fd = ProbeByHand(n);
        if (fd != -1)
            return fd;
    }
    return -1;
}

double ListingMicros(int count)
{
    std::vector<double> us;
    for (int i = 0; i < count; ++i)
    {
        const auto t0 = Clock::now();
        FILE* p = popen("/bin/ls /dev/ttyACM* 2>/dev/null", "re");
        if (p != nullptr)
        {
            char line[512];
            while (std::fgets(line, 511, p) != nullptr)
            {
            }
            // pclose waits for the shell, so the child's whole life is timed.
            pclose(p);
        }
        us.push_back(Micros(Clock::now() - t0));
    }
    return Percentile(us, 0.5);
}

} // namespace bench
