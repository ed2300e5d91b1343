// Help texts of the zelp tool: the general help and each command's.
#include "cli.h"

#include <cstring>

namespace zelpcli
{

namespace
{

// The numbers are typed in, not built from the kExit constants, so a changed constant needs a
// change here too. PrintGeneralHelp shows this table, and so does PrintCommandHelp for commands
// whose device member is set.
const char kExitCodesText[] =
    "Exit codes:\n"
    "  0    success\n"
    "  1    a device error: a command did not go out (no room), no reply or a\n"
    "       wrong one, or the device was disconnected\n"
    "  2    usage error: unknown command or option, a missing or extra\n"
    "       argument, a bad number or hex byte\n"
    "  3    no device answered within the time-out\n"
    "  4    a device node exists but cannot be opened (permission denied)\n"
    "  5    system error (the connection thread or the signal handling\n"
    "       could not be set up)\n"
    "  130  interrupted (SIGINT or SIGTERM, e.g. Ctrl-C) before the device\n"
    "       answered; read and events end with 0 when stopped so later\n"
    "With --daemon also: 1 when zelpd refuses a request or ends the connection,\n"
    "3 when no zelpd listens or it has no device, 4 when its socket may not be\n"
    "opened.\n";

// Describes --port and --timeout as one block, which PrintCommandHelp prints when kOptPort is set
// without looking at kOptTimeout. The two options are therefore documented together or not at all.
const char kConnectOptionsText[] =
    "  --port N|PATH  use only /dev/ttyACMN: the node number N (decimal), the path\n"
    "                 /dev/ttyACMN or a link to it (a udev alias); 'any' or -1:\n"
    "                 scan every node /dev/ttyACM0 to /dev/ttyACM127 (the default)\n"
    "  --timeout MS   wait at most MS milliseconds for the device (default 3000);\n"
    "                 0: do not wait, look once; 'forever': wait until it comes\n"
    "                 (while it waits, read and --timeout forever say why on\n"
    "                 stderr each time that changes)\n";

// Continuation lines start at column 17, counted from zero, where the description after "--usb-id
// LIST" begins. The other option blocks keep the same column, so they line up when printed one
// after another.
const char kUsbIdOptionText[] =
    "  --usb-id LIST  open only nodes of these USB devices: vendor:product pairs of\n"
    "                 four hex digits, separated by commas (1209:0001,1209:0002);\n"
    "                 other nodes, and nodes without USB ids, are never opened\n"
    "                 (opening a node resets many boards).  '' for no filter;\n"
    "                 without the option ZELP_USB_IDS gives the list\n";

const char kSerialOptionText[] =
    "  --serial TEXT  only the device with this serial number (as 'zelp list' shows\n"
    "                 it), on whichever node it is; the others get the identity\n"
    "                 request only.  Default: ZELP_SERIAL, else any device\n";

// The brackets mean that a path is taken only after "=": ParseOptions does not use the following
// word as the path. The search order given here is the one coded in FindDaemonSocket, and the
// exclusion of --port, --serial and --usb-id is enforced in ParseOptions, so a change in either
// place has to be repeated in this text.
const char kDaemonOptionText[] =
    "  --daemon[=PATH]\n"
    "                 ask zelpd, which owns the device and shares it, instead of\n"
    "                 opening the device, with the same output and exit codes.\n"
    "                 Its socket: PATH, else $ZELP_SOCKET, else\n"
    "                 /run/zelp/zelpd.sock if it exists (the system's zelpd), else\n"
    "                 $XDG_RUNTIME_DIR/zelpd.sock.  --timeout is then how long to\n"
    "                 wait for zelpd's device; zelpd chooses the device, so --port,\n"
    "                 --serial and --usb-id do not apply\n";

} // namespace

void PrintGeneralHelp(FILE* out)
{
    std::fprintf(out,
                 "usage: zelp COMMAND [OPTIONS] [ARGS]\n"
                 "\n"
                 "Talks to the zelp device on /dev/ttyACM0 ... /dev/ttyACM127 through libzelp.\n"
                 "\n"
                 "Commands:\n");
    // Command names and summaries come from the kCommands table, so a new row shows up by itself.
    // The "Options of ..." headings below name their commands by hand and do not follow the table.
    for (std::size_t i = 0; i < kCommandCount; ++i)
    {
        // Names are padded to nine characters; a longer one would push its summary out of the
        // column.
        std::fprintf(out, "  %-9s %s\n", kCommands[i]->name, kCommands[i]->summary);
    }
    std::fprintf(out, "\nOptions of info, read, set and raw:\n%s", kConnectOptionsText);
    std::fprintf(out, "Options of info, read, set, raw, events and list:\n%s%s", kUsbIdOptionText,
                 kSerialOptionText);
    std::fprintf(out, "Options of info, read, set, raw and events:\n%s", kDaemonOptionText);
    std::fprintf(out,
                 "Other options:\n"
                 "  --json         print JSON (info, read, raw, events, list, version);\n"
                 "                 an error is then {\"error\": TEXT, \"status\": EXIT_STATUS}\n"
                 "                 on stdout\n"
                 "  --no-probe     list: open no node\n"
                 "  -h, --help     print the help of the command\n"
                 "\n%s\n"
                 "Run 'zelp help COMMAND' (or 'zelp COMMAND --help') for each command.\n",
                 kExitCodesText);
}

// Chooses the blocks by the same bits in Command::options that ParseOptions tests, so a block
// appears when the command accepts its option. --count, --interval and --reply have no block here,
// so giving a command one of those bits adds nothing to its help.
void PrintCommandHelp(const Command& command, FILE* out)
{
    const bool connects = (command.options & kOptPort) != 0;
    const bool json = (command.options & kOptJson) != 0;
    std::fprintf(out, "usage: zelp %s\n\n%s", command.synopsis, command.details);
    const bool serial = (command.options & kOptSerial) != 0;
    // The heading is printed only when at least one block follows. A new block needs its flag in
    // this condition too, or a command with that option alone would show it without a heading.
    if (connects || serial || json ||
        (command.options & (kOptNoProbe | kOptUsbId | kOptDaemon)) != 0)
    {
        std::fprintf(out, "\nOptions:\n");
    }
    if (connects)
    {
        std::fprintf(out, "%s", kConnectOptionsText);
    }
    if ((command.options & kOptUsbId) != 0)
    {
        std::fprintf(out, "%s", kUsbIdOptionText);
    }
    if (serial)
    {
        std::fprintf(out, "%s", kSerialOptionText);
    }
    if ((command.options & kOptDaemon) != 0)
    {
        std::fprintf(out, "%s", kDaemonOptionText);
    }
    if (json)
    {
        std::fprintf(out,
                     "  --json         print JSON instead of text; an error is then\n"
                     "                 {\"error\": TEXT, \"status\": EXIT_STATUS} on stdout\n");
    }
    if ((command.options & kOptNoProbe) != 0)
    {
        std::fprintf(out, "  --no-probe     open no node: free nodes are not-probed\n");
    }
    // Commands that do not use the device leave out the table, since most of its rows are about
    // reaching one.
    if (command.device)
    {
        std::fprintf(out, "\n%s", kExitCodesText);
    }
}

} // namespace zelpcli
