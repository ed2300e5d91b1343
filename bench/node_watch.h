// Watches a folder (inotify) and records when each entry appears, so that a
// latency can be timed from a node's appearance rather than from the call
// that made it.  Used on the private /dev of the virtual device and on the
// kernel VM's /dev alike.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench
{

class NodeWatcher
{
  public:
    using Clock = std::chrono::steady_clock;

    // Throws std::system_error when inotify cannot watch `dir`.
    explicit NodeWatcher(const std::string& dir = "/dev");
    ~NodeWatcher();
    NodeWatcher(const NodeWatcher&) = delete;
    NodeWatcher& operator=(const NodeWatcher&) = delete;

    // Entries seen so far; pass it to WaitCreated to look only at later ones.
    std::size_t Count() const;
    // Waits for an entry whose name starts with `prefix` among those from
    // index `from` on; its time of appearance, or false on time-out.
    bool WaitCreated(const std::string& prefix, std::size_t from, std::chrono::milliseconds timeout,
                     Clock::time_point* when) const;

  private:
    void Run();

    int inotify_ = -1;
    int wake_[2] = {-1, -1};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::pair<std::string, Clock::time_point>> created_;
    std::thread thread_;
};

} // namespace bench
