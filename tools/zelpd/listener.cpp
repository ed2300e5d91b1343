/*
 * Decides where to listen and with which group, then yields a listening Unix stream socket, either
 * taken over from systemd or bound at a path. Create() clears a dead socket file, binds, sets
 * group and mode, and only then listens. A Listener remembers which file and folder it made, so
 * that Close(), also run by the destructor, removes just those. Problems are reported as error
 * strings for the caller, mostly built from errno right after the failing call.
 */
#include "listener.h"

#include "log.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelpd
{

namespace
{

constexpr const char* kRootSocket = "/run/zelp/zelpd.sock";
constexpr int kActivatedFd = 3; // SD_LISTEN_FDS_START

// Guards the number parsing below, since strtoll() and strtoul() would also accept leading blanks,
// a sign or trailing text. Null and empty text count as no number.
bool Digits(const char* text)
{
    if (text == nullptr || *text == '\0')
    {
        return false;
    }
    for (const char* p = text; *p != '\0'; ++p)
    {
        if (*p < '0' || *p > '9')
        {
            return false;
        }
    }
    return true;
}

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

bool FillAddress(const std::string& path, sockaddr_un* address, std::string* error)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    // The terminating null byte must fit too, hence >=: with the 108-byte sun_path of Linux, a
    // path may have at most 107 bytes.
    if (path.size() >= sizeof address->sun_path)
    {
        *error = "socket path too long (at most " + std::to_string(sizeof address->sun_path - 1) +
                 " bytes): " + path;
        return false;
    }
    std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// An existing file at `path`: a socket nobody listens on is removed; true
// when the path is free afterwards.
bool ClearStaleSocket(const std::string& path, const sockaddr_un& address, std::string* error)
{
    struct stat info;
    // lstat() looks at the path itself, so a symbolic link is refused below as not being a socket,
    // even when it points to one.
    if (lstat(path.c_str(), &info) != 0)
    {
        if (errno == ENOENT)
        {
            return true;
        }
        *error = Errno("cannot look at " + path);
        return false;
    }
    if (!S_ISSOCK(info.st_mode))
    {
        *error = path + " exists and is not a socket; not touching it";
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
    {
        *error = Errno("socket");
        return false;
    }
    // A trial connection tells a live socket from a dead one. Success means that somebody listens,
    // ECONNREFUSED that nobody does; any other result, such as a denied permission, proves
    // neither, so the file is left alone.
    const int connected =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // Kept because close() may overwrite errno, which is put back before Errno() reads it.
    const int connectError = errno;
    close(probe);
    if (connected == 0)
    {
        *error = "another program (another zelpd?) listens on " + path;
        return false;
    }
    if (connectError != ECONNREFUSED)
    {
        errno = connectError;
        *error = Errno("cannot tell whether " + path + " is in use");
        return false;
    }
    // ENOENT is accepted: the file vanished since the probe, and the path is free as wanted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
    {
        *error = Errno("cannot remove the stale socket " + path);
        return false;
    }
    Log("removed the stale socket %s", path.c_str());
    return true;
}

} // namespace

// The first source that applies wins. An empty ZELP_SOCKET counts as unset, and XDG_RUNTIME_DIR is
// used only when it is an absolute path.
SocketChoice ChooseSocketPath(const std::string& option, const char* zelpSocket,
                              const char* xdgRuntimeDir, bool root)
{
    SocketChoice choice;
    if (!option.empty())
    {
        choice.path = option;
    }
    else if (zelpSocket != nullptr && *zelpSocket != '\0')
    {
        choice.path = zelpSocket;
    }
    else if (root)
    {
        choice.path = kRootSocket;
    }
    else if (xdgRuntimeDir != nullptr && *xdgRuntimeDir == '/')
    {
        choice.path = std::string(xdgRuntimeDir) + "/zelpd.sock";
    }
    else
    {
        choice.error = "no socket path: XDG_RUNTIME_DIR is not set (an ordinary user's "
                       "runtime folder); give --socket PATH or set ZELP_SOCKET";
    }
    return choice;
}

Activation TakeActivatedSocket()
{
    Activation activation;
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    const bool given = pidText != nullptr && fdsText != nullptr;
    // The variables can be inherited from a parent they were meant for, so descriptor 3 is touched
    // only if LISTEN_PID equals this process's id.
    const bool ours = given && Digits(pidText) &&
                      std::strtoll(pidText, nullptr, 10) == static_cast<long long>(getpid());
    const long long count = given && Digits(fdsText) ? std::strtoll(fdsText, nullptr, 10) : -1;
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!ours)
    {
        return activation;
    }
    if (count != 1)
    {
        activation.error =
            std::string("LISTEN_FDS is ") + fdsText + ": zelpd takes exactly one listening socket";
        return activation;
    }
    int type = 0;
    int listening = 0;
    socklen_t length = sizeof type;
    sockaddr_storage address;
    socklen_t addressLength = sizeof address;
    // Descriptor 3 could be anything, so its type, listening state and address family are checked
    // before use. The length is set again between the calls because getsockopt() writes its result
    // size there.
    if (getsockopt(kActivatedFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
        (length = sizeof listening,
         getsockopt(kActivatedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0) ||
        getsockname(kActivatedFd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0 ||
        type != SOCK_STREAM || listening == 0 || address.ss_family != AF_UNIX)
    {
        activation.error = "the socket passed by LISTEN_FDS is not a listening Unix stream socket";
        return activation;
    }
    // Descriptor flags and status flags are separate sets. Close-on-exec keeps the socket out of
    // programs started later; O_NONBLOCK is added to the status flags already there, so that
    // accept() cannot stall the caller.
    const int flags = fcntl(kActivatedFd, F_GETFL);
    if (fcntl(kActivatedFd, F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        fcntl(kActivatedFd, F_SETFL, flags | O_NONBLOCK) != 0)
    {
        activation.error = Errno("cannot set up the socket passed by LISTEN_FDS");
        return activation;
    }
    activation.fd = kActivatedFd;
    return activation;
}

GroupChoice ChooseGroup(const std::string& option, int port)
{
    GroupChoice choice;
    if (!option.empty())
    {
        choice.given = true;
        // Names are looked up before numbers, so a group actually called "100" wins over the gid
        // 100. A number needs no entry in the group database.
        if (const group* entry = getgrnam(option.c_str()))
        {
            choice.gid = entry->gr_gid;
            choice.name = entry->gr_name;
        }
        else if (Digits(option.c_str()))
        {
            choice.gid = static_cast<gid_t>(std::strtoul(option.c_str(), nullptr, 10));
            choice.name = option;
        }
        else
        {
            choice.error = "no group '" + option + "'";
        }
        return choice;
    }
    struct stat info;
    bool found = false;
    // A port of 0 or more gives a single pass: port 5 looks at /dev/ttyACM5 only. A negative port
    // tries nodes 0 to 127 and stops at the first that exists.
    for (int node = port >= 0 ? port : 0; node <= (port >= 0 ? port : 127) && !found; ++node)
    {
        found = stat(("/dev/ttyACM" + std::to_string(node)).c_str(), &info) == 0;
    }
    if (found)
    {
        choice.gid = info.st_gid;
    }
    else if (const group* dialout = getgrnam("dialout"))
    {
        choice.gid = dialout->gr_gid;
    }
    else
    {
        choice.gid = getegid();
    }
    const group* entry = getgrgid(choice.gid);
    // A gid without an entry is shown as its number, so name is filled for messages either way.
    choice.name = entry != nullptr ? entry->gr_name : std::to_string(choice.gid);
    return choice;
}

// Each failure returns null and destroys the half-built Listener, whose Close() undoes what was
// done so far. After a failed chown() for a given group, for example, the descriptor, the socket
// file and a newly made folder all go.
std::unique_ptr<Listener> Listener::Create(const std::string& path, const GroupChoice& group,
                                           std::string* error)
{
    sockaddr_un address;
    if (!FillAddress(path, &address, error))
    {
        return nullptr;
    }
    std::unique_ptr<Listener> listener(new Listener());
    listener->where_ = path;
    const std::string::size_type slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    // Only the last folder level is made: for /a/b/s.sock a missing /a/b is created, but a missing
    // /a makes mkdir() fail. A path directly under the root gives an empty folder name and skips
    // this; a path without a slash uses ".".
    if (!folder.empty() && access(folder.c_str(), F_OK) != 0 && errno == ENOENT)
    {
        if (mkdir(folder.c_str(), 0755) != 0)
        {
            *error = Errno("cannot make the socket's folder " + folder);
            return nullptr;
        }
        listener->madeDirectory_ = folder;
    }
    if (!ClearStaleSocket(path, address, error))
    {
        return nullptr;
    }
    listener->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener->fd_ < 0)
    {
        *error = Errno("socket");
        return nullptr;
    }
    // Owner only until the group is set, so that the socket is never open
    // to a group it is not meant for.
    const mode_t savedMask = umask(0177);
    // bind() creates the file with mode 0777 cut by the umask 0177, which gives 0600. The umask
    // belongs to the whole process, so it is restored before the result is examined.
    const int bound =
        bind(listener->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    umask(savedMask);
    if (bound != 0)
    {
        *error = Errno("cannot bind " + path);
        return nullptr;
    }
    struct stat info;
    // Device and inode identify this very file, so that Close() can tell it from another socket
    // bound later at the same path.
    if (stat(path.c_str(), &info) == 0)
    {
        listener->made_ = true;
        listener->device_ = info.st_dev;
        listener->inode_ = info.st_ino;
    }
    // The uid -1 leaves the owner unchanged. The mode is widened to 0660 only after the group is
    // right; if a group that was not asked for explicitly cannot be set, the mode stays 0600 and
    // the daemon carries on.
    if (chown(path.c_str(), static_cast<uid_t>(-1), group.gid) != 0)
    {
        if (group.given)
        {
            *error = Errno("cannot give " + path + " the group '" + group.name + "'");
            return nullptr;
        }
        Log("cannot give %s the device's group '%s' (%s): only this user may connect", path.c_str(),
            group.name.c_str(), std::strerror(errno));
    }
    else if (chmod(path.c_str(), 0660) != 0)
    {
        *error = Errno("cannot set the mode of " + path);
        return nullptr;
    }
    // Listening comes last, since connections are refused until then and no client gets in before
    // group and mode are settled.
    if (listen(listener->fd_, 128) != 0)
    {
        *error = Errno("cannot listen on " + path);
        return nullptr;
    }
    return listener;
}

// made_ and madeDirectory_ keep their empty defaults, so Close() closes the descriptor and leaves
// the file system alone.
std::unique_ptr<Listener> Listener::Adopt(int fd)
{
    std::unique_ptr<Listener> listener(new Listener());
    listener->fd_ = fd;
    listener->where_ = "a socket passed by systemd";
    return listener;
}

Listener::~Listener()
{
    Close();
}

// Each step resets its own field, so a second call, such as the destructor's after an explicit
// one, does nothing. The socket file must go before the folder, because rmdir() fails on a folder
// that is not empty.
void Listener::Close()
{
    if (fd_ >= 0)
    {
        close(fd_);
        fd_ = -1;
    }
    if (made_)
    {
        struct stat info;
        if (lstat(where_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
        {
            unlink(where_.c_str());
        }
        made_ = false;
    }
    if (!madeDirectory_.empty())
    {
        rmdir(madeDirectory_.c_str()); // only when empty
        madeDirectory_.clear();
    }
}

} // namespace zelpd
