/*
 * Turns the command line into an Options and holds the help text. ParseOptions walks argv with
 * getopt_long, checks each value and writes it to the caller's Options as it goes, so after an
 * error the earlier options are already set. Numbers go through ParseNumber, the port name through
 * the library, and the metrics address through the same SplitHostPort that the HTTP server uses
 * when it starts. getopt_long keeps its position in globals, so only one thread may parse at a
 * time.
 */
#include "options.h"

#include "metrics_http.h"

#include <zelp.h>

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zelpd
{

namespace
{

// Names, ranges and defaults are written out by hand here, so a change to kLong, to the limits in
// options.h or to the defaults in Options needs the same change in this text.
const char kUsage[] =
    "Usage: zelpd [OPTIONS]\n"
    "\n"
    "Owns one zelp device and serves it to local programs over a Unix socket\n"
    "(newline-delimited JSON, see zelpd(1)).  Runs in the foreground and logs one\n"
    "line per event to standard error.\n"
    "\n"
    "Options:\n"
    "      --port N|PATH       the device on /dev/ttyACM<N> only (the node's number,\n"
    "                          its path or a link to it; 'any' for every node);\n"
    "                          default: every node\n"
    "      --serial TEXT       the device with this serial number only, on whichever\n"
    "                          node it comes (default: $ZELP_SERIAL; '' for any)\n"
    "      --usb-id LIST       open only nodes of these USB devices, vvvv:pppp pairs\n"
    "                          separated by commas (default: $ZELP_USB_IDS; '' for\n"
    "                          no filter)\n"
    "      --interval MS       one reading exchange every MS milliseconds while a\n"
    "                          client watches readings (20 to 3600000, default 1000)\n"
    "      --socket PATH       listen there (default: $ZELP_SOCKET, else\n"
    "                          /run/zelp/zelpd.sock for root and\n"
    "                          $XDG_RUNTIME_DIR/zelpd.sock for others)\n"
    "      --group NAME|GID    the socket's group (mode 0660); default: the group\n"
    "                          of the device node\n"
    "      --max-clients N     at most N clients at once (default 64)\n"
    "      --allow-raw         accept raw commands from clients\n"
    "      --metrics HOST:PORT serve Prometheus metrics at http://HOST:PORT/metrics\n"
    "                          (for example 127.0.0.1:9101 or [::1]:9101)\n"
    "      --line-timeout S    drop a client whose line has been incomplete for S\n"
    "                          seconds (default 60)\n"
    "  -h, --help              show this help\n"
    "      --version           show the versions of zelpd and of the library\n"
    "\n"
    "Signals: SIGTERM or SIGINT ends it (clients are told, the socket it made is\n"
    "removed, the port is freed); SIGHUP has it reconnect to the device.\n"
    "A listening socket passed by systemd (LISTEN_FDS) is used as it is.\n";

// Accepts a whole decimal number from low to high, both included, and writes `value` only on
// success.
bool ParseNumber(const char* text, long long low, long long high, long long* value)
{
    // strtoll would take a sign or skip a leading space, so "+5" and " 5" are refused before it
    // runs; so is an empty text, which it would read as 0.
    if (text == nullptr || *text == '\0' || *text == '+' || *text == '-' || *text == ' ')
    {
        return false;
    }
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // otherwise look like a new one.
    errno = 0;
    const long long v = std::strtoll(text, &end, 10);
    // `end` must have reached the end of the text: "100ms" stops at the "m" and is refused.
    if (errno != 0 || *end != '\0' || v < low || v > high)
    {
        return false;
    }
    *value = v;
    return true;
}

// The ids start above the range of a character, so none can equal 'h' or the ':' and '?' that
// getopt_long returns itself.
enum OptionId
{
    kOptPort = 1000,
    kOptSerial,
    kOptUsbId,
    kOptInterval,
    kOptSocket,
    kOptGroup,
    kOptMaxClients,
    kOptAllowRaw,
    kOptMetrics,
    kOptLineTimeout,
    kOptVersion,
};

} // namespace

// Each case overwrites its member, so when an option is repeated the last one wins.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error)
{
    static const option kLong[] = {
        {"port", required_argument, nullptr, kOptPort},
        {"serial", required_argument, nullptr, kOptSerial},
        {"usb-id", required_argument, nullptr, kOptUsbId},
        {"interval", required_argument, nullptr, kOptInterval},
        {"socket", required_argument, nullptr, kOptSocket},
        {"group", required_argument, nullptr, kOptGroup},
        {"max-clients", required_argument, nullptr, kOptMaxClients},
        {"allow-raw", no_argument, nullptr, kOptAllowRaw},
        {"metrics", required_argument, nullptr, kOptMetrics},
        {"line-timeout", required_argument, nullptr, kOptLineTimeout},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kOptVersion},
        {nullptr, 0, nullptr, 0},
    };
    // Both are globals of getopt: the first starts the scan at argv[1] even if argv was scanned
    // before, the second silences its own messages, as errors are returned in `error`.
    optind = 1;
    opterr = 0;
    for (;;)
    {
        // getopt_long moves optind on, so the position is kept from before the call for the
        // messages: for "zelpd --port" it is 1 and the word is "--port".
        const int previous = optind;
        // The leading colon has a missing value reported as ':' rather than '?', which gives it a
        // message of its own. Long names may be shortened while they stay unique, so "--int 500"
        // sets the interval.
        const int id = getopt_long(argc, argv, ":h", kLong, nullptr);
        if (id == -1)
        {
            break;
        }
        const std::string word = previous < argc ? argv[previous] : "";
        long long number = 0;
        switch (id)
        {
        case kOptPort:
            // The library's one rule for naming a port.
            options->port = ZELPPortFromName(optarg);
            // -1 is a valid result that stands for every node; only lower values mean a name that
            // was not accepted.
            if (options->port < -1)
            {
                *error = std::string("bad port '") + optarg +
                         "': give a node number, a path /dev/ttyACMn or a link to one, or "
                         "'any' for every node";
                return false;
            }
            break;
        case kOptSerial:
            // An empty text is stored too: it makes the optional set, which differs from leaving
            // the option out.
            options->serial = optarg;
            break;
        case kOptUsbId:
            options->usbIds = optarg;
            break;
        case kOptInterval:
            // The limits come from options.h, but the message spells them out, so the two must
            // change together.
            if (!ParseNumber(optarg, kMinIntervalMs, kMaxIntervalMs, &number))
            {
                *error = std::string("bad interval '") + optarg +
                         "': give milliseconds from 20 to 3600000";
                return false;
            }
            options->intervalMs = static_cast<unsigned>(number);
            break;
        case kOptSocket:
            // An empty path is refused because "" in socketPath means that the option was not
            // given.
            if (*optarg == '\0')
            {
                *error = "--socket needs a path";
                return false;
            }
            options->socketPath = optarg;
            break;
        case kOptGroup:
            // Likewise, "" in `group` stands for the device node's group.
            if (*optarg == '\0')
            {
                *error = "--group needs a group name or number";
                return false;
            }
            options->group = optarg;
            break;
        case kOptMaxClients:
            if (!ParseNumber(optarg, 1, kMaxMaxClients, &number))
            {
                *error = std::string("bad number of clients '") + optarg +
                         "': give a number from 1 to " + std::to_string(kMaxMaxClients);
                return false;
            }
            options->maxClients = static_cast<int>(number);
            break;
        case kOptAllowRaw:
            options->allowRaw = true;
            break;
        case kOptMetrics:
        {
            std::string host;
            std::string port;
            // Split here only to check the form, so a mistake is reported as a command line error.
            // The parts are dropped and the whole text is kept, since Start splits it again; the
            // host name is not resolved yet.
            if (!SplitHostPort(optarg, &host, &port, error))
            {
                *error = std::string("bad metrics address '") + optarg + "': " + *error;
                return false;
            }
            options->metrics = optarg;
            break;
        }
        case kOptLineTimeout:
            if (!ParseNumber(optarg, 1, 86400, &number))
            {
                *error =
                    std::string("bad line time-out '") + optarg + "': give seconds from 1 to 86400";
                return false;
            }
            options->lineTimeoutS = static_cast<unsigned>(number);
            break;
        case 'h':
            // Only noted, and the scan goes on: a bad option after --help is still an error.
            options->help = true;
            break;
        case kOptVersion:
            options->version = true;
            break;
        case ':':
            *error = "option '" + word + "' needs a value";
            return false;
        // getopt_long returns '?' for a name it does not know and for a shortened one that fits
        // several options.
        default:
            *error = "unknown option '" + word + "'";
            return false;
        }
    }
    // GNU getopt_long moves plain words behind the options, so what is left from optind on was not
    // an option or its value: "zelpd foo --help" reports 'foo'.
    if (optind < argc)
    {
        *error = std::string("unexpected argument '") + argv[optind] + "'";
        return false;
    }
    return true;
}

void PrintUsage(FILE* out)
{
    std::fputs(kUsage, out);
}

} // namespace zelpd
