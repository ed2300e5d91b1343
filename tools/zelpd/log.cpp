#include "log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace zelpd
{

void Log(const char* format, ...)
{
    char line[1024] = "zelpd: ";
    const std::size_t prefix = std::strlen(line);
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line + prefix, sizeof line - prefix - 1, format, args);
    va_end(args);
    if (n < 0)
    {
        return;
    }
    std::size_t length =
        prefix + std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - prefix - 2);
    line[length++] = '\n';
    // One write, so that lines of several threads never interleave; a log
    // nobody reads any more is not a reason to stop.
    const int fd = fileno(stderr);
    std::size_t done = 0;
    while (fd >= 0 && done < length)
    {
        const ssize_t w = write(fd, line + done, length - done);
        if (w < 0 && errno == EINTR)
        {
            continue;
        }
        if (w <= 0)
        {
            break;
        }
        done += static_cast<std::size_t>(w);
    }
}

} // namespace zelpd
