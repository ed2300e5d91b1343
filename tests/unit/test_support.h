// Small helpers shared by the unit tests: a monotonic stopwatch and a
// watchdog that ends a hung test quickly with a clear message.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace zelp_test
{

class Stopwatch
{
  public:
    Stopwatch() : start_(std::chrono::steady_clock::now()) {}
    void Restart() { start_ = std::chrono::steady_clock::now(); }
    long long ElapsedMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start_)
            .count();
    }

  private:
    std::chrono::steady_clock::time_point start_;
};

// A blocked primitive would otherwise hold the test until CTest's time-out;
// the watchdog ends the process with the name of what hung instead.
class Watchdog
{
  public:
    Watchdog(const char* what, std::chrono::seconds limit) : what_(what)
    {
        thread_ = std::thread(
            [this, limit]
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!cv_.wait_for(lock, limit, [this] { return done_; }))
                {
                    std::fprintf(stderr, "watchdog: '%s' still blocked after %lld s\n", what_,
                                 static_cast<long long>(limit.count()));
                    std::fflush(stderr);
                    std::_Exit(1);
                }
            });
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    const char* what_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace zelp_test
