// zelpd's command line.
#pragma once

#include <cstdio>
#include <string>

namespace zelpd
{

struct Options
{
    // Which device: the library's selection.  -1 looks on every node.
    int port = -1;
    // The serial-number and USB-id filters will sit beside the port here
    // (--serial TEXT, --usb-id VID:PID and their environment variables) once
    // the library can select by them.

    unsigned intervalMs = 1000; // one reading exchange per interval while readings are watched
    std::string socketPath;     // --socket; "" to choose from the environment
    std::string group;          // --group; "" for the device node's group
    int maxClients = 64;
    bool allowRaw = false;
    std::string metrics;        // --metrics HOST:PORT; "" for none
    unsigned lineTimeoutS = 60; // a partial line older than this drops its client
    bool help = false;
    bool version = false;
};

constexpr unsigned kMinIntervalMs = 20;
constexpr unsigned kMaxIntervalMs = 3600000;
constexpr int kMaxMaxClients = 100000;

// Parses argv.  Returns true when the daemon may go on (or print its help or
// version); false with a one-line `error` for a bad command line.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

void PrintUsage(FILE* out);

// A node number 0..127, or a path /dev/ttyACMn, or a link to such a node.
bool ParsePort(const std::string& text, int* port);

} // namespace zelpd
