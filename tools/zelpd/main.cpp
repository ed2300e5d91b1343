// zelpd - one zelp device, many programs.  The daemon owns the device through
// the library and serves it to local clients over a Unix socket (the
// protocol is in docs/protocol.md), with Prometheus metrics on request.
#include "log.h"
#include "options.h"
#include "selection.h"
#include "server.h"
#include "signals.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

int main(int argc, char** argv)
{
    using namespace zelpd;
    Options options;
    Selection selection;
    std::string error;
    if (!ParseOptions(argc, argv, &options, &error) ||
        (!options.help && !options.version &&
         !ApplySelection(options, std::getenv("ZELP_SERIAL"), std::getenv("ZELP_USB_IDS"),
                         &selection, &error)))
    {
        std::fprintf(stderr, "zelpd: %s\nusage: zelpd [OPTIONS]   (zelpd --help: the options)\n",
                     error.c_str());
        return 2;
    }
    if (options.help)
    {
        PrintUsage(stdout);
        return 0;
    }
    if (options.version)
    {
        std::printf("zelpd %s\nlibzelp %s\n", LibraryRelease().c_str(), LibraryRelease().c_str());
        return 0;
    }
    // Before any thread: every one of them inherits the blocked signals.
    const int signalFd = TakeStopSignals();
    if (signalFd < 0)
    {
        Log("cannot set up the signals: %s", std::strerror(errno));
        return 1;
    }
    int status = 1;
    try
    {
        Server server(options, selection, signalFd);
        if (server.Init())
        {
            status = server.Run();
        }
    }
    catch (const std::exception& e)
    {
        Log("%s", e.what());
        status = 1;
    }
    close(signalFd);
    return status;
}
