/*
 * Talks to zelpd over a Unix stream socket in lines of JSON, one object to a line. Open() has to
 * come first: it connects, checks the greeting, asks for the watch and returns once the first
 * DEVICE event has told the device's state. All input then goes through ReadLine(), which cuts
 * lines out of buffer_ and shows each to Seen(), so that connected_ follows the newest line
 * received. Ask() puts lines that are not its reply into early_, and Read() hands those out before
 * it turns to the socket again.
 */
#include "daemon_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace zelpcli
{

namespace
{

constexpr int kProtocol = 1;
// zelpd speaks first: Open() waits this long for a whole line before it has sent anything.
constexpr int kGreetingMs = 5000;
// zelpd answers every request; one queued behind many clients' exchanges
// still comes well within this.
constexpr int kReplyMs = 30000;
// zelpd's lines are short: a longer one is not zelpd's.
constexpr std::size_t kMaxLine = 1 << 20;

using Clock = std::chrono::steady_clock;

// Never negative, since poll() would take a negative time as no limit. The cast drops fractions,
// so less than a millisecond left counts as 0.
int MillisecondsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

} // namespace

// A failure in Open() after the socket was made leaves fd_ open, and it is closed here; -1 means
// that no socket was made.
DaemonConnection::~DaemonConnection()
{
    if (fd_ >= 0)
    {
        close(fd_);
    }
}

int DaemonConnection::Open(const Options& options)
{
    struct stat info;
    const bool system = stat(kSystemDaemonSocket, &info) == 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): read before any thread starts
    const DaemonSocket socket = FindDaemonSocket(options.daemonPath, std::getenv("ZELP_SOCKET"),
                                                 system, std::getenv("XDG_RUNTIME_DIR"));
    if (socket.path.empty())
    {
        Error("%s", socket.error.c_str());
        return kExitNoDevice;
    }
    path_ = socket.path;
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path needs a terminating NUL, which the memset above supplies. With a sun_path of 108
    // bytes, a path of 107 passes and one of 108 is refused here.
    if (path_.size() >= sizeof address.sun_path)
    {
        Error("no zelpd can listen at %s: a socket path has at most %zu bytes", path_.c_str(),
              sizeof address.sun_path - 1);
        return kExitNoDevice;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
    {
        Error("cannot make a socket: %s", std::strerror(errno));
        return kExitSystem;
    }
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        // Kept at once, because the calls below may change errno before it is printed.
        const int error = errno;
        if (error == EACCES || error == EPERM)
        {
            // The socket's mode is the daemon's access control: its group
            // is the one to join, as for a device node.
            std::vector<std::string> lines = PermissionLines(path_, path_);
            // Stands in for the first of PermissionLines()' lines; the ones after it, on what to
            // do, are printed as they are.
            ErrorLines({"cannot connect to " + Name() + ": permission denied"});
            if (lines.size() > 1)
            {
                ErrorLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
            }
            return kExitPermission;
        }
        if (error == ENOENT || error == ECONNREFUSED || error == ENOTSOCK)
        {
            // Connecting to a plain file can fail with ECONNREFUSED just as a socket without a
            // listener does, so the file type decides which words to print.
            const bool other = stat(path_.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode);
            ErrorLines({"no zelpd listens at " + path_ + " (" +
                        (other ? "not a socket" : std::strerror(error)) + ")"});
            ErrorLines({"start zelpd, or leave out --daemon to open the device directly"});
            return kExitNoDevice;
        }
        Error("cannot connect to %s: %s", Name().c_str(), std::strerror(error));
        return kExitNoDevice;
    }
    json greeting;
    const Next got = ReadLine(&greeting, kGreetingMs, false);
    if (got == Next::Interrupted)
    {
        Error("interrupted");
        return kExitInterrupted;
    }
    if (got == Next::TimedOut)
    {
        Error("%s sent no greeting within %d s", Name().c_str(), kGreetingMs / 1000);
        return kExitDevice;
    }
    // What is left here is Closed, which ReadLine() has already reported.
    if (got != Next::Line)
    {
        return kExitDevice;
    }
    if (greeting.value("class", "") == "ERROR")
    {
        Error("%s refused the connection: %s", Name().c_str(),
              greeting.value("message", "").c_str());
        return kExitDevice;
    }
    // A greeting without "proto" counts as protocol 0 and so fails the comparison with kProtocol.
    if (greeting.value("class", "") != "VERSION" || greeting.value("proto", 0) != kProtocol)
    {
        Error("%s does not speak protocol %d: it sent %s", Name().c_str(), kProtocol,
              greeting.dump().c_str());
        return kExitDevice;
    }
    json ok;
    const int asked = Ask({{"cmd", "watch"}}, &ok);
    if (asked != kExitOk)
    {
        // Ask() reports its other failures itself, but leaves a signal to its caller.
        if (asked == kExitInterrupted)
        {
            Error("interrupted");
        }
        return asked;
    }
    // The state of the device follows the OK.
    for (;;)
    {
        // ReadLine() rather than Read(): the state wanted is the one sent after the OK, not a line
        // that Ask() set aside before it. Seen() has stored the state by the time the line is
        // returned, and Read() will not give this event again, so callers take the first state
        // from connected().
        json line;
        const Next next = ReadLine(&line, kReplyMs, false);
        if (next != Next::Line)
        {
            if (next == Next::Interrupted)
            {
                Error("interrupted");
                return kExitInterrupted;
            }
            if (next == Next::TimedOut)
            {
                Error("%s did not tell the device's state", Name().c_str());
            }
            return kExitDevice;
        }
        if (!IsReply(line) && line.value("class", "") == "DEVICE")
        {
            return kExitOk;
        }
    }
}

// Waits by reading: a DEVICE event sets connected_ on its way through ReadLine(), and the lines
// themselves are dropped. If Open() already saw the device, nothing is read.
int DaemonConnection::WaitForDevice(const Options& options, bool notes)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(options.timeout);
    bool noted = false;
    while (!connected_)
    {
        // Said once, and not with a time-out of 0, where there is no wait to announce.
        if (!noted && (notes || options.forever) && (options.forever || options.timeout > 0))
        {
            Note("waiting for the device at " + Name() + ": zelpd has none yet");
            noted = true;
        }
        const int left = options.forever ? -1 : MillisecondsLeft(end);
        json line;
        const Next next = left == 0 ? Next::TimedOut : Read(&line, left);
        if (next == Next::Interrupted)
        {
            Error("interrupted");
            return kExitInterrupted;
        }
        if (next == Next::Closed)
        {
            return kExitDevice;
        }
        if (next == Next::TimedOut)
        {
            Error("no device at %s within %u ms: zelpd has not found it (its log says why)",
                  Name().c_str(), options.timeout);
            return kExitNoDevice;
        }
    }
    return kExitOk;
}

// Ids count up from 1, so a caller can use 0 for "no request". dump() escapes line breaks inside
// strings, which leaves the newline added here as the only one in the text.
long long DaemonConnection::Send(json request, bool* sent)
{
    const long long id = nextId_++;
    request["id"] = id;
    const std::string text = request.dump() + "\n";
    std::size_t done = 0;
    while (done < text.size())
    {
        // send() may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed
        // connection into an error return instead of a SIGPIPE that would end the tool.
        const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n <= 0)
        {
            Error("%s closed the connection (%s)", Name().c_str(), std::strerror(errno));
            *sent = false;
            return id;
        }
        done += static_cast<std::size_t>(n);
    }
    *sent = true;
    return id;
}

// A signal is returned without a message, because for some commands it is an ordinary end; the
// caller decides whether to report it.
int DaemonConnection::Ask(json request, json* reply)
{
    bool sent = false;
    const long long id = Send(std::move(request), &sent);
    if (!sent)
    {
        return kExitDevice;
    }
    // One deadline for the whole wait: events that arrive before the reply do not extend it.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kReplyMs);
    for (;;)
    {
        json line;
        const Next next = ReadLine(&line, MillisecondsLeft(end), false);
        switch (next)
        {
        case Next::Line:
            if (IsReply(line) && line["id"] == id)
            {
                *reply = std::move(line);
                return kExitOk;
            }
            early_.push_back(std::move(line));
            break;
        case Next::TimedOut:
            Error("%s did not answer within %d s", Name().c_str(), kReplyMs / 1000);
            return kExitDevice;
        case Next::Interrupted:
            return kExitInterrupted;
        default:
            return kExitDevice;
        }
    }
}

DaemonConnection::Next DaemonConnection::Read(json* line, int timeoutMs, bool watchOutput)
{
    // These lines went through Seen() when they arrived, so connected_ may already be ahead of the
    // event returned here.
    if (!early_.empty())
    {
        *line = std::move(early_.front());
        early_.pop_front();
        return Next::Line;
    }
    return ReadLine(line, timeoutMs, watchOutput);
}

void DaemonConnection::Seen(const json& line)
{
    // The reply to an info request has the class DEVICE too; only events, which carry no id,
    // change the state.
    if (!IsReply(line) && line.value("class", "") == "DEVICE")
    {
        connected_ = line.value("connected", false);
    }
}

DaemonConnection::Next DaemonConnection::ReadLine(json* line, int timeoutMs, bool watchOutput)
{
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;)
    {
        // The buffer comes before poll(), as one recv() can bring several lines. If an OK and a
        // DEVICE line arrive together, the second call finds DEVICE here, where poll() would see
        // nothing new on the socket.
        const std::size_t newline = buffer_.find('\n');
        if (newline != std::string::npos)
        {
            // With exceptions turned off, bad JSON gives a discarded value, which is no object and
            // so fails the check below.
            json parsed =
                json::parse(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(newline),
                            nullptr, false);
            buffer_.erase(0, newline + 1);
            if (!parsed.is_object())
            {
                Error("%s sent a line that is not a JSON object", Name().c_str());
                return Next::Closed;
            }
            Seen(parsed);
            *line = std::move(parsed);
            return Next::Line;
        }
        // Reached only while the line is unfinished, so buffer_ grows at most one chunk past the
        // limit: 1048576 + 4096 bytes.
        if (buffer_.size() > kMaxLine)
        {
            Error("%s sent a line longer than %zu bytes", Name().c_str(), kMaxLine);
            return Next::Closed;
        }
        if (Interrupted())
        {
            return Next::Interrupted;
        }
        // The third entry asks for nothing: it reports the hang-up of a
        // closed stdout pipe (`zelp events --daemon | head -1`).
        pollfd fds[3] = {{fd_, POLLIN, 0}, {SignalFd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        // A time of 0 still polls once and takes what is already there.
        const int wait = timeoutMs < 0 ? -1 : MillisecondsLeft(end);
        const int ready = poll(fds, watchOutput ? 3 : 2, wait);
        // After EINTR the zeroed revents lead to the `continue` below, and the next pass asks
        // Interrupted().
        if (ready < 0 && errno != EINTR)
        {
            Error("poll failed: %s", std::strerror(errno));
            return Next::Closed;
        }
        if (ready == 0)
        {
            return Next::TimedOut;
        }
        if (watchOutput && (fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
        {
            return Next::OutputGone;
        }
        // A hang-up or error goes on to recv() as well, which first returns data still queued and
        // then tells how the connection ended.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        {
            continue;
        }
        char chunk[4096];
        // Must not block even if poll() woke for nothing: a blocked recv() would not watch
        // SignalFd() or the deadline.
        const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0)
        {
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        {
            Error("%s closed the connection", Name().c_str());
            return Next::Closed;
        }
    }
}

} // namespace zelpcli
