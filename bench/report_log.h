// Records the library's connection reports with their times, for the
// presence benchmarks on the virtual device and in the kernel VM.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace bench
{

class ReportLog
{
  public:
    using Clock = std::chrono::steady_clock;

    static ReportLog& Get()
    {
        static ReportLog log;
        return log;
    }
    // The connection callback to give ZELPInit.
    static void Callback(bool connected) { Get().Add(connected); }

    std::size_t Count() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_.size();
    }

    // Waits until `deadline` for a report `wanted` among those from index
    // `from` on; its time, or false.
    bool WaitUntil(bool wanted, std::size_t from, Clock::time_point deadline,
                   Clock::time_point* when) const
    {
        std::unique_lock<std::mutex> lock(mutex_);
        std::size_t seen = from;
        const bool found = changed_.wait_until(lock, deadline,
                                               [&]
                                               {
                                                   for (; seen < reports_.size(); ++seen)
                                                   {
                                                       if (reports_[seen].first == wanted)
                                                           return true;
                                                   }
                                                   return false;
                                               });
        if (found && when != nullptr)
            *when = reports_[seen].second;
        return found;
    }

    bool Wait(bool wanted, std::size_t from, std::chrono::milliseconds timeout,
              Clock::time_point* when) const
    {
        return WaitUntil(wanted, from, Clock::now() + timeout, when);
    }

  private:
    void Add(bool connected)
    {
        const auto now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.emplace_back(connected, now);
        }
        changed_.notify_all();
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<bool, Clock::time_point>> reports_;
};

} // namespace bench
