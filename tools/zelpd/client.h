// One client connection: its socket, the bytes of the line it is sending,
// the output it has not taken yet, and what it watches.  Nothing here ever
// blocks: the socket is non-blocking and output that does not go out stays
// queued, up to a limit past which the client is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelpd
{

using Clock = std::chrono::steady_clock;

// Output a client has not taken beyond this drops it.
constexpr std::size_t kMaxUnsent = 1024 * 1024;
// Requests of one client queued or under way at the device at most.
constexpr int kMaxPending = 16;

class Client
{
  public:
    Client(std::uint64_t id, int fd, int pid);
    ~Client(); // closes the socket
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::uint64_t id() const { return id_; }
    int fd() const { return fd_; }
    int pid() const { return pid_; }

    enum class Input
    {
        More,    // the socket is drained for now
        Ended,   // the client closed its side, or the socket failed
        TooLong, // a line passed the limit
    };
    // Reads what the socket has (a bounded amount, so that one client cannot
    // hold the loop) and appends every complete line, without its newline
    // (and a carriage return before it), to `lines`.
    Input Read(std::vector<std::string>* lines, Clock::time_point now);

    // Queues `line` and sends what the socket takes.  False when the client
    // must be dropped: its unsent output passed kMaxUnsent, or the socket
    // failed.
    bool Send(std::string_view line);
    // Sends queued output (the socket became writable); false as Send().
    bool Flush();
    bool HasUnsent() const { return sent_ < out_.size(); }
    std::size_t unsent() const { return out_.size() - sent_; }

    // When the line under way started to wait, if there is one.
    bool PartialLine(Clock::time_point* lastByte) const;

    // Protocol state, kept by the main loop.
    bool watching = false;
    bool readings = false;
    int pending = 0;         // requests at the device
    bool inputEnded = false; // it shut its side down: answer what is pending, then close
    bool dropped = false;    // closing: nothing more is sent or read
    unsigned interest = 0;   // the epoll events the loop waits for

  private:
    std::uint64_t id_;
    int fd_;
    int pid_;
    std::string in_;
    Clock::time_point lastByte_{};
    std::string out_;
    std::size_t sent_ = 0;
};

} // namespace zelpd
