/*
 * Wraps a periodic monotonic timerfd that can be started and stopped repeatedly. While it runs,
 * the descriptor becomes readable at each tick, and TakeTicks() must read it to make it quiet
 * again.
 */
#include "interval.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelpd
{

IntervalTimer::IntervalTimer(unsigned intervalMs)
    : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)), intervalMs_(intervalMs)
{
    if (fd_ < 0)
    {
        throw std::system_error(errno, std::generic_category(), "timerfd_create");
    }
}

IntervalTimer::~IntervalTimer()
{
    close(fd_);
}

void IntervalTimer::Start()
{
    if (running_)
    {
        return;
    }
    itimerspec spec{};
    // An it_value of zero would disarm the timer, so one nanosecond stands for "now".
    spec.it_value.tv_nsec = 1; // at once
    spec.it_interval.tv_sec = intervalMs_ / 1000;
    // Seconds and remainder are split because tv_nsec must stay below one second: 2500 ms gives 2
    // s and 500,000,000 ns.
    spec.it_interval.tv_nsec = static_cast<long>(intervalMs_ % 1000) * 1000000L;
    running_ = timerfd_settime(fd_, 0, &spec, nullptr) == 0;
}

void IntervalTimer::Stop()
{
    if (!running_)
    {
        return;
    }
    itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);
    running_ = false;
    TakeTicks();
}

bool IntervalTimer::TakeTicks()
{
    std::uint64_t ticks = 0;
    for (;;)
    {
        if (read(fd_, &ticks, sizeof ticks) == static_cast<ssize_t>(sizeof ticks))
        {
            return ticks > 0;
        }
        if (errno != EINTR)
        {
            return false;
        }
    }
}

} // namespace zelpd
