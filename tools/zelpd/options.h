// zelpd's command line.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace zelpd
{

struct Options
{
    // Which device: the library's selection (selection.h puts it into
    // effect).  -1 looks on every node.
    int port = -1;
    // --serial and --usb-id as given ("" clears the filter); unset: the
    // environment's ZELP_SERIAL and ZELP_USB_IDS.
    std::optional<std::string> serial;
    std::optional<std::string> usbIds;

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

} // namespace zelpd
