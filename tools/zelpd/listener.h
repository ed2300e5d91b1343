// Where zelpd listens: the socket path it chooses, the socket systemd may
// pass it (LISTEN_FDS), the socket's group and mode, and the removal of the
// socket it made.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace zelpd
{

// --socket PATH, else $ZELP_SOCKET, else /run/zelp/zelpd.sock for root, else
// $XDG_RUNTIME_DIR/zelpd.sock.  `path` is empty and `error` says why when
// none applies (no XDG_RUNTIME_DIR for an ordinary user).
struct SocketChoice
{
    std::string path;
    std::string error;
};
SocketChoice ChooseSocketPath(const std::string& option, const char* zelpSocket,
                              const char* xdgRuntimeDir, bool root);

// The listening socket systemd passes as descriptor 3 when LISTEN_PID is this
// process and LISTEN_FDS is 1; the variables are removed either way, so that
// no child takes them for its own.  fd is -1 when none was passed; `error`
// is set when one was passed and cannot be used.
struct Activation
{
    int fd = -1;
    std::string error;
};
Activation TakeActivatedSocket();

// The socket's group: --group NAME or GID, else the group of the device node
// (/dev/ttyACM<port>, or of the first node there is), else "dialout", else
// this process's own.
struct GroupChoice
{
    gid_t gid = 0;
    std::string name;
    bool given = false; // --group named it: failing to use it is an error
    std::string error;
};
GroupChoice ChooseGroup(const std::string& option, int port);

class Listener
{
  public:
    // Makes a listening socket at `path` with mode 0660 and group `group`.
    // A socket file nobody listens on any more is replaced; a live one, or
    // any other file, is refused.  Null with `error` set on failure.
    static std::unique_ptr<Listener> Create(const std::string& path, const GroupChoice& group,
                                            std::string* error);
    // Takes a socket someone else made (socket activation): it is neither
    // changed nor removed.
    static std::unique_ptr<Listener> Adopt(int fd);
    ~Listener(); // Close()
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    int fd() const { return fd_; }
    // The path, or "a socket passed by systemd".
    const std::string& where() const { return where_; }
    // Closes the socket and removes the path, if this process made it and
    // it is still the socket it made.
    void Close();

  private:
    Listener() = default;
    int fd_ = -1;
    std::string where_;
    bool made_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    std::string madeDirectory_; // the socket's folder, when this process made it
};

} // namespace zelpd
