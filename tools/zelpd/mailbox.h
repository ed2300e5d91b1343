// What the device worker hands to the main loop: replies for one client and
// events for the watchers, in the order they happened.  The main loop waits
// on fd() (an eventfd) with its other descriptors.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zelpd
{

struct Message
{
    enum class Kind
    {
        Reply,   // `line` to `client`, the answer to one of its device requests
        Reading, // `line` to every client that watches readings
        Setting, // `line` to every watcher
        Device,  // the connection changed to `connected`: log `event`, tell every watcher
    };
    Kind kind = Kind::Reply;
    std::uint64_t client = 0;
    std::string line;
    bool connected = false;
    std::string event; // Device: the log line, written once clients are told
};

class Mailbox
{
  public:
    Mailbox(); // throws std::system_error when no eventfd can be made
    ~Mailbox();
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;

    int fd() const { return fd_; }
    // Any thread; never blocks for long (a short lock and an eventfd write).
    void Post(Message message);
    // The main loop: everything posted so far, oldest first.
    std::vector<Message> Take();

  private:
    int fd_ = -1;
    std::mutex mutex_;
    std::deque<Message> messages_;
};

} // namespace zelpd
