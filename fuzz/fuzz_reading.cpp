// The reading reply of ZELPReadValue.  The input is the device's reply: it
// is written whole into a pty master whose slave is the library's port
// (g_hDevice), then ZELPReadValue reads and decodes it.  A reply of 27 to 64
// bytes (only the first 64 are read) starting with 0x14 is a reading: result
// 0 and every output equal to its bytes; anything else gives 2 and leaves
// every output untouched.
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Device.h"
#include "zelp.h"

namespace
{
int g_master = -1;
int g_slave = -1;

void Die(const char* what)
{
    fprintf(stderr, "reading fuzzer: %s\n", what);
    abort();
}

void OpenPair()
{
    g_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0)
    {
        Die("no pty");
    }
    g_slave = open(ptsname(g_master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (g_slave < 0)
    {
        Die("pty slave does not open");
    }
    termios settings;
    tcgetattr(g_slave, &settings);
    cfmakeraw(&settings);
    tcsetattr(g_slave, TCSANOW, &settings);
    fcntl(g_master, F_SETFL, fcntl(g_master, F_GETFL) | O_NONBLOCK);
    g_hDevice = g_slave;
}

int Pending(int fd)
{
    int n = 0;
    ioctl(fd, FIONREAD, &n);
    return n;
}

void Drain()
{
    unsigned char buffer[4096];
    while (read(g_master, buffer, sizeof(buffer)) > 0)
    {
    }
    tcflush(g_slave, TCIFLUSH);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (g_master < 0)
    {
        OpenPair();
    }
    // The pty's input queue holds 4 KiB; longer replies say nothing more.
    if (size > 1024)
    {
        size = 1024;
    }
    if (size > 0)
    {
        // The previous input's surplus may still be leaving the queue after
        // its flush, and a non-blocking master then takes only part of the
        // reply: write the rest as room appears.  The library reads only
        // once all of it is queued, so it still sees one reply.
        for (int i = 0; i < 100000 && Pending(g_slave) > 0; ++i)
        {
            Drain();
            usleep(10);
        }
        size_t written = 0;
        for (int i = 0; i < 100000 && written < size; ++i)
        {
            const ssize_t n = write(g_master, data + written, size - written);
            if (n > 0)
            {
                written += static_cast<size_t>(n);
            }
            else if (n < 0 && errno != EAGAIN)
            {
                break;
            }
            else
            {
                usleep(10);
            }
        }
        if (written != size)
        {
            Die("reply not written whole");
        }
        // The reply arrives together: wait until all of it is queued.
        for (int i = 0; i < 100000 && Pending(g_slave) < static_cast<int>(size); ++i)
        {
            usleep(10);
        }
    }

    const int kSentinel = -7777;
    const double kSentinelValue = -1234.5;
    int fields[5] = {kSentinel, kSentinel, kSentinel, kSentinel, kSentinel};
    double value = kSentinelValue;
    const int result =
        ZELPReadValue(&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &value);

    const size_t taken = size < 64 ? size : 64;
    const bool reading = taken >= 27 && data[0] == 0x14;
    if (reading)
    {
        if (result != 0)
        {
            Die("a valid reading was not delivered");
        }
        for (int k = 0; k < 5; ++k)
        {
            if (fields[k] != data[k + 1])
            {
                Die("field differs from its reply byte");
            }
        }
        const double divisor = (data[1] == 3 || data[1] == 4) ? 100.0 : 1000.0;
        if (value != (data[25] * 256 + data[26]) / divisor)
        {
            Die("value differs from reply bytes 25 and 26");
        }
    }
    else
    {
        if (result != 2)
        {
            Die("a reply that is no reading did not give 2");
        }
        for (int k = 0; k < 5; ++k)
        {
            if (fields[k] != kSentinel)
            {
                Die("output written on failure");
            }
        }
        if (value != kSentinelValue)
        {
            Die("value written on failure");
        }
    }
    Drain();
    return 0;
}
