// A descriptor whose close waits, as a port's does when its device stopped
// reading: a TCP connection over the loopback whose peer does not read, with
// SO_LINGER set.  Its close waits the linger time, here as on the real
// driver (which the kernel VM tests use).
#pragma once

#include "e2e_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace e2e
{

// Its close waits up to `lingerSeconds`, as long as this object lives (the
// peer, which never reads, is closed with it).
class StuckClose
{
  public:
    explicit StuckClose(int lingerSeconds)
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (listener == -1 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        {
            ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
            return;
        }
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0)
        {
            ADD_FAILURE() << "loopback connect: " << std::strerror(errno);
        }
        peer_ = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        fcntl(fd_, F_SETFL, O_NONBLOCK);
        const std::vector<char> chunk(65536, 'x');
        while (send(fd_, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
        {
        }
        const linger wait = {1, lingerSeconds};
        setsockopt(fd_, SOL_SOCKET, SO_LINGER, &wait, sizeof(wait));
        struct stat info;
        fstat(fd_, &info);
        inode_ = "socket:[" + std::to_string(info.st_ino) + "]";
    }
    ~StuckClose() { close(peer_); }
    StuckClose(const StuckClose&) = delete;
    StuckClose& operator=(const StuckClose&) = delete;

    int fd() const { return fd_; }
    // The link name of its descriptors in /proc/<pid>/fd.
    const std::string& inode() const { return inode_; }

  private:
    int fd_ = -1;
    int peer_ = -1;
    std::string inode_;
};

// Whether this process still has a descriptor on the socket.
inline bool Holds(const StuckClose& socket)
{
    for (int fd = 0; fd < 1024; ++fd)
    {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && socket.inode() == target)
        {
            return true;
        }
    }
    return false;
}

inline bool WaitReleased(const StuckClose& socket, double seconds)
{
    const auto start = Clock::now();
    while (Holds(socket))
    {
        if (SecondsSince(start) > seconds)
        {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace e2e
