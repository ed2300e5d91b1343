/*
 * Passes messages between threads through a mutex-guarded list, with an eventfd that becomes
 * readable when something was posted. Post() stores first and signals second, so a woken reader
 * finds the message.
 */
#include "mailbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace zelpd
{

Mailbox::Mailbox() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
    {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

Mailbox::~Mailbox()
{
    close(fd_);
}

void Mailbox::Post(Message message)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(std::move(message));
    }
    const std::uint64_t one = 1;
    // A full counter (never in practice) still leaves the eventfd readable.
    while (write(fd_, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}

std::vector<Message> Mailbox::Take()
{
    std::uint64_t count = 0;
    // The signal is cleared before the list is emptied. A message posted in between is still
    // taken, costing at most one empty wake-up; the reverse order could leave it waiting
    // unsignalled.
    while (read(fd_, &count, sizeof count) < 0 && errno == EINTR)
    {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Message> taken(std::make_move_iterator(messages_.begin()),
                               std::make_move_iterator(messages_.end()));
    messages_.clear();
    return taken;
}

} // namespace zelpd
