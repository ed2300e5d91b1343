// The readings' interval: a periodic timerfd that runs while at least one
// client watches readings.  The main loop waits on fd().
#pragma once

namespace zelpd
{

class IntervalTimer
{
  public:
    explicit IntervalTimer(unsigned intervalMs); // throws std::system_error without a timerfd
    ~IntervalTimer();
    IntervalTimer(const IntervalTimer&) = delete;
    IntervalTimer& operator=(const IntervalTimer&) = delete;

    int fd() const { return fd_; }
    // The first tick comes at once, then one every interval.  No-op when
    // running.
    void Start();
    void Stop();
    bool running() const { return running_; }
    // Consumes the ticks due; true when at least one was (ticks missed while
    // the loop was busy count as one: one reading, never a burst).
    bool TakeTicks();

  private:
    int fd_ = -1;
    unsigned intervalMs_;
    bool running_ = false;
};

} // namespace zelpd
