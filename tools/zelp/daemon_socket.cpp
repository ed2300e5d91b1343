// Where the zelp tool looks for zelpd: the system daemon's socket is found
// without saying where it is, so a shell user of a machine that runs it
// needs no option but --daemon.
#include "cli.h"

namespace zelpcli
{

DaemonSocket FindDaemonSocket(const std::string& given, const char* zelpSocket,
                              bool systemSocketExists, const char* xdgRuntimeDir)
{
    DaemonSocket socket;
    if (!given.empty())
    {
        socket.path = given;
    }
    else if (zelpSocket != nullptr && zelpSocket[0] != '\0')
    {
        socket.path = zelpSocket;
    }
    else if (systemSocketExists)
    {
        socket.path = kSystemDaemonSocket;
    }
    else if (xdgRuntimeDir != nullptr && xdgRuntimeDir[0] == '/')
    {
        socket.path = std::string(xdgRuntimeDir) + "/zelpd.sock";
    }
    else
    {
        socket.error =
            std::string("no zelpd to ask: ") + kSystemDaemonSocket +
            " does not exist and XDG_RUNTIME_DIR is " +
            (xdgRuntimeDir == nullptr || xdgRuntimeDir[0] == '\0' ? "not set"
                                                                  : "not an absolute path") +
            "; give the socket with --daemon=PATH or ZELP_SOCKET";
    }
    return socket;
}

} // namespace zelpcli
