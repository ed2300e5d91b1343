/*
 * Moves bytes between one client's socket and two buffers without waiting. Arriving bytes collect
 * in in_ until a newline completes a line for the caller; departing bytes wait in out_, whose
 * first sent_ bytes have already gone. Send() queues text and tries Flush() at once, and the
 * caller repeats Flush() when the socket is writable again.
 */
#include "client.h"

#include "protocol.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zelpd
{

namespace
{

constexpr std::size_t kReadBudget = 64 * 1024;

} // namespace

Client::Client(std::uint64_t id, int fd, int pid) : id_(id), fd_(fd), pid_(pid) {}

Client::~Client()
{
    close(fd_);
}

Client::Input Client::Read(std::vector<std::string>* lines, Clock::time_point now)
{
    char buffer[16384];
    std::size_t taken = 0;
    // The budget is tested before each recv(), so a call can overshoot it by almost one buffer:
    // 65,535 bytes taken still allow 16,384 more. Bytes beyond that stay in the socket for the
    // next call.
    while (taken < kReadBudget)
    {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            return Input::More;
        }
        if (n <= 0)
        {
            return Input::Ended;
        }
        taken += static_cast<std::size_t>(n);
        lastByte_ = now;
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        {
            if (buffer[i] != '\n')
            {
                continue;
            }
            in_.append(buffer + start, i - start);
            // Tested on in_, not on buffer, so a carriage return that arrived in an earlier recv()
            // is stripped too.
            if (!in_.empty() && in_.back() == '\r')
            {
                in_.pop_back();
            }
            if (in_.size() > kMaxLine)
            {
                return Input::TooLong;
            }
            lines->push_back(std::move(in_));
            in_.clear();
            start = i + 1;
        }
        in_.append(buffer + start, static_cast<std::size_t>(n) - start);
        // One byte more than a line may hold, with no newline yet: too long
        // (a carriage return that might end it still counts).
        if (in_.size() > kMaxLine + 1)
        {
            return Input::TooLong;
        }
    }
    return Input::More;
}

bool Client::Send(std::string_view line)
{
    if (!HasUnsent())
    {
        out_.clear();
        sent_ = 0;
    }
    out_.append(line.data(), line.size());
    return Flush();
}

bool Client::Flush()
{
    while (sent_ < out_.size())
    {
        const ssize_t n =
            send(fd_, out_.data() + sent_, out_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
        {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            break;
        }
        if (n <= 0)
        {
            return false;
        }
        sent_ += static_cast<std::size_t>(n);
    }
    if (sent_ == out_.size())
    {
        out_.clear();
        sent_ = 0;
        return true;
    }
    // Erasing moves the unsent tail, so it waits until more than half is sent: with 600 of 1000
    // bytes gone, 400 move and sent_ returns to 0.
    if (sent_ > out_.size() / 2)
    {
        out_.erase(0, sent_);
        sent_ = 0;
    }
    return out_.size() - sent_ <= kMaxUnsent;
}

bool Client::PartialLine(Clock::time_point* lastByte) const
{
    if (in_.empty())
    {
        return false;
    }
    *lastByte = lastByte_;
    return true;
}

} // namespace zelpd
