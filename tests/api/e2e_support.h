// Helpers shared by the end-to-end tests of the public interface: thread
// counting, a monotonic clock, the private-/dev guard and a recorder for the
// connection callback.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e
{

using Clock = std::chrono::steady_clock;

#ifndef ZELP_TEST_TIME_FACTOR
#define ZELP_TEST_TIME_FACTOR 1
#endif

// A bound written for a native build, stretched under an emulator or a
// sanitizer (see tests/CMakeLists.txt).
inline std::chrono::milliseconds Bound(long milliseconds)
{
    return std::chrono::milliseconds(milliseconds * ZELP_TEST_TIME_FACTOR);
}

inline double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline long MillisecondsSince(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Number of threads of this process.
inline int CountThreads()
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
    {
        return -1;
    }
    int count = 0;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] != '.')
        {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

// Thread ids of this process, sorted.
inline std::vector<pid_t> ThreadIds()
{
    std::vector<pid_t> ids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
    {
        return ids;
    }
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] != '.')
        {
            ids.push_back(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    closedir(dir);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The threads of `ids` that are still listed now (both sorted).
inline std::vector<pid_t> StillListed(const std::vector<pid_t>& ids)
{
    const std::vector<pid_t> now = ThreadIds();
    std::vector<pid_t> both;
    std::set_intersection(ids.begin(), ids.end(), now.begin(), now.end(), std::back_inserter(both));
    return both;
}

// A joined thread is not yet gone from /proc/self/task: under qemu-user the
// host thread behind it is still finishing for a moment after the join has
// returned.  Waits until thread `tid` is no longer listed; false if it still
// is after `seconds`.
inline bool WaitThreadGone(pid_t tid, double seconds)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid);
    const auto start = Clock::now();
    struct stat info;
    while (stat(path.c_str(), &info) == 0)
    {
        if (SecondsSince(start) >= seconds)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Runs a thread that does nothing, joins it and waits until it has left
// /proc/self/task, so that a thread count taken next does not include it.
inline bool RunThreadUntilGone(double seconds = 10.0)
{
    pid_t tid = 0;
    std::thread([&tid] { tid = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
    return WaitThreadGone(tid, seconds);
}

// Polls until the thread count is at most `limit` or `seconds` have passed;
// returns the last count seen.  Threads leave /proc/self/task a moment after
// they were joined, so the count is polled rather than read once.
inline int WaitThreadsAtMost(int limit, double seconds)
{
    const auto start = Clock::now();
    int count = CountThreads();
    while (count > limit && SecondsSince(start) < seconds)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = CountThreads();
    }
    return count;
}

// True when some descriptor of this process refers to `path` (a pty slave).
inline bool DescriptorOpenOn(const std::string& path)
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr || path.empty())
    {
        if (dir != nullptr)
        {
            closedir(dir);
        }
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(dir))
    {
        char target[512] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
        if (n > 0 && path == target)
        {
            found = true;
        }
    }
    closedir(dir);
    return found;
}

// Records the reports of the connection callback.  The callback is a plain
// function pointer, so the recorder is a process-wide singleton.
class Reports
{
  public:
    struct Report
    {
        bool connected;
        Clock::time_point when;
    };

    static Reports& Get()
    {
        static Reports instance;
        return instance;
    }

    static void Callback(bool connected) { Get().Add(connected); }

    void Add(bool connected)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_reports.push_back({connected, Clock::now()});
        }
        m_changed.notify_all();
    }

    // Waits until at least `count` reports have arrived; false on time-out.
    bool WaitCount(size_t count, double seconds)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::duration<double>(seconds),
                                  [&] { return m_reports.size() >= count; });
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports.clear();
    }

    std::vector<Report> Snapshot()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports;
    }

    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_reports.size();
    }

    // The reports as text, for assertion messages: "TFT".
    std::string Pattern()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const Report& report : m_reports)
        {
            text += report.connected ? 'T' : 'F';
        }
        return text;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
};

} // namespace e2e

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace e2e
{

// Runs `body` in a forked child, so that the library's global state and any
// threads it leaves behind stay in that child.  Assertion failures in the
// child are printed by the child and make the test fail here; a child that
// does not finish within `seconds` is killed and fails the test.
inline void RunInChild(const std::function<void()>& body, double seconds = 60.0)
{
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_NE(pid, -1) << std::strerror(errno);
    if (pid == 0)
    {
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    const auto start = Clock::now();
    int status = 0;
    for (;;)
    {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
        {
            break;
        }
        if (SecondsSince(start) > seconds)
        {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "child did not finish within " << seconds << " s (deadlock?)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child reported failures (see its output above)";
}

// Aborts the whole test process when it is still alive after `seconds`: a
// deadlock then ends as a failure with a message instead of a ctest time-out.
class Watchdog
{
  public:
    explicit Watchdog(double seconds)
        : m_thread(
              [this, seconds]
              {
                  std::unique_lock<std::mutex> lock(m_mutex);
                  if (!m_done.wait_for(lock, std::chrono::duration<double>(seconds),
                                       [this] { return m_stop; }))
                  {
                      fprintf(stderr, "watchdog: test still running after %.0f s, aborting\n",
                              seconds);
                      fflush(stderr);
                      abort();
                  }
              })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace e2e
