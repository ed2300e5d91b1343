/*
 * A background thread turns inotify events into a list of names with the time each was seen, and
 * callers wait on that list. The constructor starts the thread once the watch and a wake pipe
 * exist; the destructor writes to the pipe to end it. The mutex guards the list, which only grows,
 * so a count taken before an action is a valid starting index for the wait after it.
 */
#include "node_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace bench
{

NodeWatcher::NodeWatcher(const std::string& dir)
{
    inotify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0)
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    if (inotify_add_watch(inotify_, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
    {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        close(inotify_);
        throw std::system_error(error, std::generic_category(), "inotify on " + dir);
    }
    thread_ = std::thread([this] { Run(); });
}

NodeWatcher::~NodeWatcher()
{
    const char byte = 1;
    while (write(wake_[1], &byte, 1) < 0 && errno == EINTR)
    {
    }
    // The join comes before the closes, because Run uses these descriptors until it returns.
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    close(inotify_);
}

void NodeWatcher::Run()
{
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;)
    {
        pollfd p[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        // Tested before the read, so a stop request wins over events still queued.
        if (p[1].revents != 0)
            return;
        // The time of the wake-up is the time of every event it brings.
        const Clock::time_point now = Clock::now();
        const ssize_t n = read(inotify_, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t at = 0; at < n;)
        {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // An event without a name, such as a queue overflow notice, has len 0 and is not
            // recorded.
            if (event->len > 0)
                created_.emplace_back(event->name, now);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        changed_.notify_all();
    }
}

std::size_t NodeWatcher::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return created_.size();
}

bool NodeWatcher::WaitCreated(const std::string& prefix, std::size_t from,
                              std::chrono::milliseconds timeout, Clock::time_point* when) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Kept outside the predicate, so each wake-up tests only entries not yet looked at; on a match
    // it stays at the matching index.
    std::size_t seen = from;
    const bool found = changed_.wait_for(lock, timeout,
                                         [&]
                                         {
                                             for (; seen < created_.size(); ++seen)
                                             {
                                                 if (created_[seen].first.rfind(prefix, 0) == 0)
                                                     return true;
                                             }
                                             return false;
                                         });
    if (found && when != nullptr)
        *when = created_[seen].second;
    return found;
}

} // namespace bench
