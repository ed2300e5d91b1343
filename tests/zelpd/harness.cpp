/*
 * Runs a program as a child process, collects its output, and talks to it over a Unix socket in
 * lines of JSON. Daemon forks and executes the program with two pipes; a thread per pipe appends
 * to a text under one mutex, and the WaitFor calls sleep on a shared condition variable until that
 * text or an end flag satisfies them. Client works without threads: its socket is read only inside
 * calls such as Next, Pump or WaitClosed, which cut the bytes into lines and queue the parsed
 * values. CountReadings and ReadingNumber are a pair, one numbering the device's replies and the
 * other recovering the number from the JSON.
 */
#include "harness.h"

#include "zelpvdev/device.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace zelpd_test
{

TempDir::TempDir(const char* base)
{
    std::string pattern = std::string(base) + "/zelpd-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer; path_ is copied only afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
    {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    }
    path_ = pattern;
}

TempDir::~TempDir()
{
    // FTW_DEPTH visits a folder's contents before the folder, as remove() fails on one that is not
    // empty. FTW_PHYS keeps the walk from following symbolic links, so a link goes and its target
    // stays.
    nftw(
        path_.c_str(), [](const char* path, const struct stat*, int, FTW*) { return remove(path); },
        16, FTW_DEPTH | FTW_PHYS);
}

namespace
{

// Writes the decimal digits of `value` at `out` (async-signal-safe).
void WriteNumber(char* out, long value)
{
    char digits[24];
    int n = 0;
    // Digits come out lowest first and are then copied backwards: 407 is stored as 7, 0, 4 and
    // written as "407". The do-while makes 0 give "0" and not an empty text.
    do
    {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0)
    {
        *out++ = digits[--n];
    }
    *out = '\0';
}

} // namespace

// Everything that allocates is done before the fork: the child of a process with threads may find
// the heap's lock held, so it gets finished argv and envp arrays and a slot for its pid.
Daemon::Daemon(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, int listenFd,
               std::optional<pid_t> listenPidOverride)
{
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e)
    {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        // Inherited LISTEN_ variables are always dropped, so a test run that was itself started
        // with a passed socket does not hand its values on.
        bool replaced = name.rfind("LISTEN_", 0) == 0;
        for (const std::string& change : env)
        {
            replaced = replaced || change.substr(0, change.find('=')) == name;
        }
        if (!replaced)
        {
            environment.push_back(entry);
        }
    }
    for (const std::string& change : env)
    {
        // An entry without '=' has already removed the inherited variable in the loop above and
        // adds nothing here.
        if (change.find('=') != std::string::npos)
        {
            environment.push_back(change);
        }
    }
    // LISTEN_PID's digits are written by the child, which knows its pid.
    static const std::size_t kPidRoom = 32;
    if (listenFd >= 0)
    {
        environment.push_back("LISTEN_FDS=1");
        // The spaces reserve room for the digits and their terminating zero, so the child can fill
        // them in without allocating.
        environment.push_back("LISTEN_PID=" + std::string(kPidRoom, ' '));
    }
    std::vector<char*> argv;
    for (std::string& w : words)
    {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // envp and pidSlot point into the strings of `environment`, so nothing may be added to it from
    // here until the exec.
    for (std::string& e : environment)
    {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    char* pidSlot =
        listenFd >= 0 ? environment.back().data() + std::strlen("LISTEN_PID=") : nullptr;
    const long pidOverride = listenPidOverride ? static_cast<long>(*listenPidOverride) : -1;

    int errPipe[2];
    int outPipe[2];
    if (pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0)
    {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return;
    }
    // Taken before the fork so that the child can compare: if the parent died before prctl took
    // effect, no death signal would come, and the changed getppid() is the only sign.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0)
    {
        // Only async-signal-safe calls from here on.  A test that dies
        // (a crash, a watchdog's _exit) takes its daemon with it.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
        {
            _exit(127);
        }
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        // The pipe ends move to 1 and 2 before descriptor 3 is overwritten, since 3 may itself be
        // one of them. The copies dup2 makes do not carry close-on-exec and so survive the exec.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        if (listenFd >= 0)
        {
            if (listenFd != 3)
            {
                dup2(listenFd, 3);
            }
            // When listenFd already is 3 no dup2 has cleared its close-on-exec flag, so it is
            // cleared here for both cases.
            fcntl(3, F_SETFD, 0);
            WriteNumber(pidSlot, pidOverride >= 0 ? pidOverride : static_cast<long>(getpid()));
        }
        // Nothing of the test process reaches the daemon: a pty master it
        // kept would hide the virtual device's hang-up.
        const unsigned first = listenFd >= 0 ? 4 : 3;
        // Where the kernel lacks close_range, the descriptors below 4096 are closed one by one.
        if (syscall(SYS_close_range, first, ~0U, 0) != 0)
        {
            for (int fd = static_cast<int>(first); fd < 4096; ++fd)
            {
                close(fd);
            }
        }
        execve(argv[0], argv.data(), envp.data());
        // Reached only when execve fails; Wait() then reports 127.
        _exit(127);
    }
    // The parent must give up its write ends, or the drains would never see the end of the
    // streams.
    close(errPipe[1]);
    close(outPipe[1]);
    err_ = errPipe[0];
    out_ = outPipe[0];
    if (pid_ < 0)
    {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    // Both streams are read all the time, so the program cannot block on a full pipe while a test
    // is busy elsewhere.
    drainErr_ = std::thread(&Daemon::Drain, this, err_, &log_, &ended_);
    drainOut_ = std::thread(&Daemon::Drain, this, out_, &outText_, &outEnded_);
}

Daemon::~Daemon()
{
    // The order matters: the child is killed and reaped, the drains run to the end of their
    // streams and are joined, and only then are the descriptors they read from closed.
    if (pid_ > 0 && !reaped_)
    {
        kill(pid_, SIGKILL);
        Wait(10s);
    }
    for (std::thread* drain : {&drainErr_, &drainOut_})
    {
        if (drain->joinable())
        {
            drain->join();
        }
    }
    for (const int fd : {err_, out_})
    {
        if (fd >= 0)
        {
            close(fd);
        }
    }
}

void Daemon::Drain(int fd, std::string* text, bool* ended)
{
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        // The lock is taken after read() returns, so a drain blocked on a quiet stream does not
        // hold up Log() or the waits.
        std::lock_guard<std::mutex> lock(mutex_);
        if (n <= 0)
        {
            *ended = true;
            changed_.notify_all();
            return;
        }
        text->append(buffer, static_cast<std::size_t>(n));
        // Waiters for the log and for the output share this condition variable, so all are woken
        // and each checks its own predicate.
        changed_.notify_all();
    }
}

bool Daemon::WaitForOut(const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also holds once the output has ended, so that a wait does not sit out its
    // time-out for a program that has gone. The second search, still under the lock, tells whether
    // the text came.
    return changed_.wait_for(lock, timeout,
                             [&]
                             { return outText_.find(text) != std::string::npos || outEnded_; }) &&
           outText_.find(text) != std::string::npos;
}

bool Daemon::WaitForOutPast(std::size_t length, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // With `length` 10 this succeeds at 11 bytes; passing the size of an earlier Out() waits for
    // anything new.
    return changed_.wait_for(lock, timeout,
                             [&] { return outText_.size() > length || outEnded_; }) &&
           outText_.size() > length;
}

bool Daemon::WaitForEnd(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return ended_ && outEnded_; });
}

std::string Daemon::Out()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return outText_;
}

bool Daemon::WaitForLog(const std::string& text, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout,
                             [&] { return log_.find(text) != std::string::npos || ended_; }) &&
           log_.find(text) != std::string::npos;
}

std::string Daemon::Log()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Daemon::Signal(int sig)
{
    // Once the child is reaped its pid may be given to another process, so no signal is sent any
    // more.
    if (pid_ > 0 && !reaped_)
    {
        kill(pid_, sig);
    }
}

// Sets reaped_ and keeps the status, as a child can be reaped only once; later calls return the
// kept value. The child is checked before the clock, so a zero time-out still makes one attempt.
std::optional<int> Daemon::Wait(std::chrono::milliseconds timeout)
{
    if (reaped_)
    {
        return status_;
    }
    const auto end = Clock::now() + timeout;
    for (;;)
    {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
        {
            reaped_ = true;
            // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (done < 0 && errno != EINTR)
        {
            return std::nullopt;
        }
        if (Clock::now() >= end)
        {
            return std::nullopt;
        }
        // waitpid has no time-out; the exit is polled in small steps.
        std::this_thread::sleep_for(2ms);
    }
}

int Daemon::CountDescriptors() const
{
    int count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str()))
    {
        while (const dirent* entry = readdir(dir))
        {
            // Skips "." and "..". The descriptor opendir uses belongs to the test process and is
            // not in the count.
            count += entry->d_name[0] != '.' ? 1 : 0;
        }
        closedir(dir);
    }
    return count;
}

double Daemon::CpuSeconds() const
{
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or ')', so the fields
    // are counted from the last ')'. A process that is gone yields no text and 0 seconds.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
    {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i)
    {
        if (i == 14)
        {
            utime = std::stoull(field);
        }
        if (i == 15)
        {
            stime = std::stoull(field);
        }
    }
    // The kernel counts in clock ticks: at 100 a second, 200 user and 50 system ticks make 2.5
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Client::Client(const std::string& socketPath)
{
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // Copies one byte less than the array holds, so the zero left by memset always ends the path.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A failed connect leaves fd_ at -1, which connected() reports; the constructor itself records
    // no test failure.
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        close(fd_);
        fd_ = -1;
    }
}

Client::~Client()
{
    Close();
}

void Client::Close()
{
    if (fd_ >= 0)
    {
        close(fd_);
        fd_ = -1;
    }
}

bool Client::Send(const std::string& bytes)
{
    std::size_t done = 0;
    while (fd_ >= 0 && done < bytes.size())
    {
        // send() may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to
        // a daemon that has gone would raise SIGPIPE and could end the test process.
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd_ >= 0;
}

// Makes at most one poll and one recv. True means that the connection is still usable, not that a
// line arrived: a time-out or an interrupted call also returns true.
bool Client::ReadSome(int timeoutMs)
{
    if (fd_ < 0 || closed_)
    {
        return false;
    }
    pollfd p = {fd_, POLLIN, 0};
    const int ready = poll(&p, 1, timeoutMs);
    if (ready <= 0)
    {
        return ready == 0 || errno == EINTR;
    }
    char data[65536];
    const ssize_t n = recv(fd_, data, sizeof data, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
    {
        return true;
    }
    if (n <= 0)
    {
        closed_ = true;
        return false;
    }
    buffer_.append(data, static_cast<std::size_t>(n));
    // Only complete lines are taken out; a rest without its newline stays in buffer_ until a later
    // read completes it. One recv may thus queue several lines or none.
    for (std::size_t end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n'))
    {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        json parsed = json::parse(line, nullptr, false);
        if (parsed.is_discarded())
        {
            ADD_FAILURE() << "the daemon sent a line that is not JSON: " << line;
            continue;
        }
        lines_.push_back(std::move(parsed));
    }
    return true;
}

bool Client::Pump()
{
    return ReadSome(0);
}

// Queued lines are handed out first, even after the daemon has closed the connection. The socket
// is read only while the queue is empty and at least a millisecond is left, so a zero time-out
// returns just what Pump() or an earlier read has queued.
std::optional<json> Client::Next(std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (lines_.empty())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count())))
        {
            if (lines_.empty())
            {
                return std::nullopt;
            }
        }
    }
    json line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

std::optional<json> Client::NextOf(const std::string& cls, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        // The remaining time is held at 0 or above, so lines already queued are still searched
        // after the deadline. Lines of another class are dropped on the way.
        std::optional<json> line = Next(std::max(left, 0ms));
        if (!line || line->value("class", "") == cls)
        {
            return line;
        }
    }
}

bool Client::WaitClosed(std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!closed_)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
        {
            return false;
        }
        ReadSome(static_cast<int>(left.count()));
        // The end of the stream is seen only after the data before it has been read; those lines
        // are thrown away so that they do not pile up.
        lines_.clear();
    }
    return true;
}

bool PumpAll(const std::vector<Client*>& clients, std::chrono::milliseconds timeout,
             const std::function<bool()>& done)
{
    const auto end = Clock::now() + timeout;
    std::vector<pollfd> fds(clients.size());
    while (!done())
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
        {
            return false;
        }
        for (std::size_t i = 0; i < clients.size(); ++i)
        {
            // poll ignores a negative descriptor. A closed connection would otherwise count as
            // readable every time and turn the loop into a spin.
            fds[i] = {clients[i]->closed() ? -1 : clients[i]->fd(), POLLIN, 0};
        }
        // Waits at most 100 ms at a time, so that done() is asked again even when no client
        // receives anything; with 250 ms left the waits are about 100, 100 and 50.
        if (poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 100))) >
            0)
        {
            for (std::size_t i = 0; i < clients.size(); ++i)
            {
                // Any event counts, not just POLLIN, so a hang-up also reaches Pump(), which then
                // marks the client closed.
                if (fds[i].revents != 0)
                {
                    clients[i]->Pump();
                }
            }
        }
    }
    return true;
}

void CountReadings(zelpvdev::Device& device)
{
    // Shared, so that copies of the interceptor go on with one count and it lives as long as they
    // do; atomic, so that it may be called from another thread.
    auto count = std::make_shared<std::atomic<int>>(0);
    device.setInterceptor(
        [count](const zelpvdev::Bytes& request) -> std::optional<zelpvdev::Bytes>
        {
            if (request != zelpvdev::Bytes{0x14})
            {
                return std::nullopt;
            }
            // Only reading requests advance the count, so the first reply carries 1.
            const int n = ++*count;
            zelpvdev::Bytes reply(27, 0);
            reply[0] = 0x14;
            reply[1] = 1;
            // The number goes in twice, low byte first here and high byte first at the end: 300 is
            // 1 * 256 + 44, giving 44, 1 here and 1, 44 in the last two bytes. Just 16 bits are
            // kept, so numbers repeat after 65536 readings.
            reply[2] = static_cast<std::uint8_t>(n & 0xFF);
            reply[3] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
            reply[25] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
            reply[26] = static_cast<std::uint8_t>(n & 0xFF);
            return reply;
        });
}

int ReadingNumber(const json& reading)
{
    const json& fields = reading.at("fields");
    // Puts the two bytes together again: fields 44 and 1 give 44 + 256 * 1 = 300. at() throws when
    // a field is missing, so a malformed reading does not pass as a number.
    return fields.at(1).get<int>() + 256 * fields.at(2).get<int>();
}

std::size_t ReadingRequests(const zelpvdev::Device& device)
{
    return device.requestCount(zelpvdev::RequestKind::Reading);
}

double MonotonicNow()
{
    timespec now;
    // This clock is not moved by changes to the time of day, so differences between two values are
    // real durations.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace zelpd_test
