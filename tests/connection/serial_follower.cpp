// serial_follower [SERIAL]: a process that follows one device by its serial
// number (ZELPSetSerialFilter(SERIAL); without it the filter is what
// ZELP_SERIAL made it at load) on every node, until its standard input
// closes.  It writes one line for each thing the test waits for:
//
//   connected SERIAL NODE   a true report: the device's serial number text
//                           and the node the listing shows as this process's
//   disconnected            a false report
//   pass PASSES RESULT PORT a search pass ended (ZELP_SEARCH_STATUS)
//
// Exit 0 after its standard input closed, 2 when SERIAL was refused, 3 when
// the library could not start.
#include <zelp.h>

#include "connected_node.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace
{

void WriteLine(const char* line)
{
    // One write per line: the lines of the two threads never mix.
    [[maybe_unused]] const ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
}

void OnReport(bool connected)
{
    char line[96];
    if (connected)
    {
        char serial[32];
        std::snprintf(serial, sizeof serial, "%s", ZELPGetSerialNumber());
        std::snprintf(line, sizeof line, "connected %s %d\n", serial, e2e::ConnectedNode());
    }
    else
    {
        std::snprintf(line, sizeof line, "disconnected\n");
    }
    WriteLine(line);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2)
    {
        return 2;
    }
    if (argc == 2 && !ZELPSetSerialFilter(argv[1]))
    {
        return 2;
    }
    if (!ZELPInit(OnReport))
    {
        return 3;
    }
    int passes = 0;
    for (;;)
    {
        pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 5) > 0)
        {
            char byte;
            if (read(STDIN_FILENO, &byte, 1) <= 0)
            {
                break;
            }
        }
        ZELP_SEARCH_STATUS status;
        std::memset(&status, 0, sizeof status);
        ZELPGetSearchStatus(&status);
        if (status.nPasses != passes)
        {
            passes = status.nPasses;
            char line[96];
            std::snprintf(line, sizeof line, "pass %d %d %d\n", status.nPasses, status.nResult,
                          status.nPort);
            WriteLine(line);
        }
    }
    ZELPFree();
    return 0;
}
