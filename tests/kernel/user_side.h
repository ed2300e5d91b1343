// The library in a child process as an ordinary user (uid and gid 65534, no
// groups), for the tests and benchmarks on the real driver: the child tells
// each finished search pass and each report of the connection callback as a
// line on a pipe, with its time on the monotonic clock (shared by both
// processes).  The child is forked, not executed: the library's state in it
// starts afresh (the parent must not be connected).
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "zelp.h"

namespace kernel
{

class UserSide
{
  public:
    static constexpr uid_t kUser = 65534;
    static constexpr gid_t kGroup = 65534;
    using Clock = std::chrono::steady_clock;

    static double Now()
    {
        return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    }
    static double SecondsSince(Clock::time_point start)
    {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    UserSide()
    {
        int lines[2];
        if (::pipe2(lines, O_CLOEXEC) != 0)
            return;
        std::fflush(stdout);
        pid_ = ::fork();
        if (pid_ == 0)
        {
            ::close(lines[0]);
            Run(lines[1]);
        }
        ::close(lines[1]);
        from_ = lines[0];
    }
    ~UserSide()
    {
        if (pid_ > 0)
        {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }
    UserSide(const UserSide&) = delete;
    UserSide& operator=(const UserSide&) = delete;

    // The next line ("pass RESULT TIME", "report 1 TIME", "error ..."), ""
    // after `seconds`.
    std::string NextLine(double seconds)
    {
        const auto start = Clock::now();
        for (;;)
        {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos)
            {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            const double left = seconds - SecondsSince(start);
            pollfd pfd{from_, POLLIN, 0};
            char chunk[256];
            ssize_t n = 0;
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0 ||
                (n = ::read(from_, chunk, sizeof chunk)) <= 0)
                return std::string();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    // Waits for a line "WORD VALUE TIME" ("pass 3 ...", "report 1 ..."), passing
    // over others; its time, 0 after `seconds`.
    double WaitFor(const std::string& word, int value, double seconds)
    {
        const auto start = Clock::now();
        for (;;)
        {
            const std::string line = NextLine(seconds - SecondsSince(start));
            if (line.empty())
                return 0;
            char got[16] = {};
            int number = 0;
            double when = 0;
            if (std::sscanf(line.c_str(), "%15s %d %lf", got, &number, &when) == 3 && word == got &&
                number == value)
                return when;
        }
    }

  private:
    static void Say(int fd, const char* format, int value, double when)
    {
        char line[96];
        const int length = std::snprintf(line, sizeof line, format, value, when);
        (void)!::write(fd, line, static_cast<std::size_t>(length));
    }

    static int s_fd;
    static void Report(bool connected) { Say(s_fd, "report %d %.6f\n", connected ? 1 : 0, Now()); }

    [[noreturn]] static void Run(int fd)
    {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
            ::setresuid(kUser, kUser, kUser) != 0)
        {
            Say(fd, "error setresuid %d %f\n", errno, 0);
            ::_exit(1);
        }
        s_fd = fd;
        if (!ZELPInit(Report))
            Say(fd, "error ZELPInit %d %f\n", 0, 0);
        int passes = 0;
        const auto start = Clock::now();
        // Until the parent ends it (a bound for a parent that died).
        while (SecondsSince(start) < 900)
        {
            ZELP_SEARCH_STATUS status{};
            ZELPGetSearchStatus(&status);
            if (status.nPasses != passes)
            {
                passes = status.nPasses;
                Say(fd, "pass %d %.6f\n", status.nResult, Now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ZELPFree();
        ::_exit(0);
    }

    pid_t pid_ = -1;
    int from_ = -1;
    std::string buffer_;
};
inline int UserSide::s_fd = -1;

} // namespace kernel
