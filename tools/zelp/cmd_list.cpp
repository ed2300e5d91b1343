// zelp list: every /dev/ttyACM node, with what sysfs says about it, whether
// another program holds it (and how), the USB filter keeps it off or it
// cannot be opened, and whether the device answers on it.
#include "cli.h"

#include <zelp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace zelpcli
{

namespace
{

// Lists the device nodes in two stages: RunList gets a listing that opens nothing, then Describe
// probes the free nodes one by one. Each result goes either to PrintText, which prints a line at
// once, or to JsonText, whose objects are kept until the array can be printed whole. StateName
// gives both forms the same state word, while StateText and UsbText build the prose for the text
// form alone. The constant sizes the listing and counts both end nodes, so nodes 0 to 127 make
// 128.
constexpr int kMaxPorts = kLastNode - kFirstNode + 1;

// These words are output that scripts may match, in the text column and in JSON. A new state needs
// a case here and, if it has details, one in StateText. PrintText's column of 11 fits the longest
// word, 10 characters, and a space.
const char* StateName(int state)
{
    switch (state)
    {
    case ZELP_PORT_DEVICE:
        return "device";
    case ZELP_PORT_CONNECTED:
        return "connected";
    case ZELP_PORT_OTHER:
        return "other";
    case ZELP_PORT_NOT_PROBED:
        return "not-probed";
    case ZELP_PORT_BUSY:
        return "busy";
    case ZELP_PORT_NO_ACCESS:
        return "no-access";
    case ZELP_PORT_CLOSING:
        return "closing";
    case ZELP_PORT_FILTERED:
        return "filtered";
    case ZELP_PORT_NO_CARRIER:
        return "no-carrier";
    default:
        return "unknown";
    }
}

// The holder kinds as --json names them; null for none.
const char* HolderKindName(int kind)
{
    // The null for other kinds becomes a JSON null through JsonStringOrNull.
    switch (kind)
    {
    case ZELP_HOLDER_LOCK:
        return "lock";
    case ZELP_HOLDER_EXCLUSIVE:
        return "exclusive";
    case ZELP_HOLDER_LOCK_FILE:
        return "lock-file";
    case ZELP_HOLDER_OPEN:
        return "open";
    default:
        return nullptr;
    }
}

// "1234:5678 Maker Product serial 0001", or "" without USB data.
std::string UsbText(const ZELP_PORT_INFO& port)
{
    // A negative id marks missing USB data; 0 counts as a real id.
    if (port.nVendorId < 0 || port.nProductId < 0)
    {
        return "";
    }
    char ids[16];
    // The masks keep each id to four hex digits, so the text is 9 characters and fits the buffer.
    std::snprintf(ids, sizeof ids, "%04x:%04x", port.nVendorId & 0xFFFF, port.nProductId & 0xFFFF);
    std::string text = std::string("USB ") + ids;
    // Empty parts are skipped together with their space, so a missing manufacturer leaves no
    // double blank.
    for (const char* part : {port.szManufacturer, port.szProduct})
    {
        if (part[0] != '\0')
        {
            text += std::string(" ") + part;
        }
    }
    if (port.szUsbSerial[0] != '\0')
    {
        text += std::string(", serial ") + port.szUsbSerial;
    }
    // With every part present the result reads "USB 1234:5678 Maker Product, serial 0001".
    return text;
}

// Gives the details column for a node. A node that was not probed, or a state without a case,
// gives an empty string, which PrintText allows for.
std::string StateText(const ZELP_PORT_DETAILS& details, const Options& options)
{
    const ZELP_PORT_INFO& port = details.Info;
    // Appended just for the device and connected states, the two whose text shows the device's
    // serial number.
    const std::string selected =
        SelectedBySerial(options, port.szDeviceSerial) ? ", selected by --serial" : "";
    switch (port.nState)
    {
    case ZELP_PORT_DEVICE:
        return std::string("serial number ") + port.szDeviceSerial + selected;
    case ZELP_PORT_CONNECTED:
        return std::string("serial number ") + port.szDeviceSerial + " (this process)" + selected;
    case ZELP_PORT_OTHER:
        // A process that has the node open without a lock does not stop the probe but can take the
        // reply, so the text names it and does not claim that another device is there.
        if (details.nHolderKind == ZELP_HOLDER_OPEN)
        {
            return "no or a wrong answer to the identity request while " +
                   HolderName(details.nHolderPid) +
                   " has it open without a lock and may have read the answer";
        }
        return "no or a wrong answer to the identity request: another device";
    case ZELP_PORT_BUSY:
    {
        // The hold text may be empty; the space before it is added just when there is something to
        // follow.
        const std::string hold = HoldText(details.nHolderKind, port.szPath);
        return "held by " + HolderName(details.nHolderPid) + (hold.empty() ? "" : " " + hold);
    }
    case ZELP_PORT_NO_ACCESS:
        // nError is used as an errno value here, and NodeAccessText adds what the node's path
        // tells about access.
        return std::string("cannot open: ") + std::strerror(port.nError) +
               NodeAccessText(port.szPath);
    case ZELP_PORT_CLOSING:
        return "this process's previous connection, its port still closing";
    case ZELP_PORT_FILTERED:
        return "not opened: its USB ids are not in the USB filter";
    case ZELP_PORT_NO_CARRIER:
        return "this process's device, kept until it opens its side again (carrier)";
    default:
        return "";
    }
}

void PrintText(const ZELP_PORT_DETAILS& details, const Options& options)
{
    const ZELP_PORT_INFO& port = details.Info;
    std::string line = port.szPath;
    // Pads to 15 columns but adds at least one space: /dev/ttyACM0 (12 characters) gets three,
    // /dev/ttyACM127 (14) gets one, and a longer path still stays apart from the state.
    line.resize(std::max<std::size_t>(line.size() + 1, 15), ' ');
    std::string state = StateName(port.nState);
    state.resize(std::max<std::size_t>(state.size() + 1, 11), ' ');
    line += state + StateText(details, options);
    const std::string usb = UsbText(port);
    if (!usb.empty())
    {
        // A node that was not probed has no details, so its USB text follows the state directly,
        // without the "; ".
        line += (port.nState == ZELP_PORT_NOT_PROBED ? "" : "; ") + usb;
    }
    // The padding would otherwise end the line when there are neither details nor USB data.
    while (!line.empty() && line.back() == ' ')
    {
        line.pop_back();
    }
    std::printf("%s\n", line.c_str());
}

std::string JsonNumberOrNull(int value, bool known)
{
    return known ? std::to_string(value) : "null";
}

// Null and empty text both become a JSON null, so callers need not tell them apart.
std::string JsonStringOrNull(const char* text)
{
    return text != nullptr && text[0] != '\0' ? JsonString(text) : "null";
}

// With --serial, whether the node holds the device it names.
std::string SelectedJson(const ZELP_PORT_INFO& port, const Options& options)
{
    if (options.serial.empty())
    {
        return "";
    }
    // Starts with a comma because JsonText inserts it between two members; without --serial the
    // member is missing, not false.
    return std::string(",\"selected\":") +
           (SelectedBySerial(options, port.szDeviceSerial) ? "true" : "false");
}

// Builds one object on one line. Strings from sysfs and the system go through JsonString, which
// quotes them; the state comes from StateName's fixed words and is quoted by hand.
std::string JsonText(const ZELP_PORT_DETAILS& details, const Options& options)
{
    const ZELP_PORT_INFO& port = details.Info;
    // Without a holder the pid is forced to 0, so whatever the field contains, holder_pid prints
    // as null.
    const int holder = details.nHolderKind != ZELP_HOLDER_NONE ? details.nHolderPid : 0;
    return "{\"device\":" + JsonString(port.szPath) + ",\"port\":" + std::to_string(port.nPort) +
           ",\"state\":\"" + StateName(port.nState) +
           "\",\"device_serial\":" + JsonString(port.szDeviceSerial) + SelectedJson(port, options) +
           ",\"vid\":" + JsonNumberOrNull(port.nVendorId, port.nVendorId >= 0) +
           ",\"pid\":" + JsonNumberOrNull(port.nProductId, port.nProductId >= 0) +
           ",\"manufacturer\":" + JsonString(port.szManufacturer) +
           ",\"product\":" + JsonString(port.szProduct) +
           ",\"serial_number\":" + JsonString(port.szUsbSerial) +
           ",\"holder_kind\":" + JsonStringOrNull(HolderKindName(details.nHolderKind)) +
           ",\"holder_pid\":" + JsonNumberOrNull(holder, holder > 0) +
           ",\"holder_command\":" + JsonStringOrNull(ProcessCommand(holder).c_str()) +
           ",\"errno\":" + std::to_string(port.nError) +
           ",\"error\":" + JsonString(port.nError != 0 ? std::strerror(port.nError) : "") + "}";
}

// A node of the listing that opens nothing, probed when it is free and
// probing is asked for.  False when the node has gone meanwhile.
bool Describe(const ZELP_PORT_DETAILS& listed, bool probe, ZELP_PORT_DETAILS* details)
{
    *details = listed;
    // Any state but not-probed is final from the listing, so the copy made above is the answer.
    if (!probe || listed.Info.nState != ZELP_PORT_NOT_PROBED)
    {
        return true;
    }
    // The size goes in after the clearing, which would wipe it; the probe then fills a fresh
    // record and not the listed one.
    std::memset(details, 0, sizeof *details);
    details->nSize = sizeof *details;
    return ZELPProbePort(listed.Info.nPort, details) == 1;
}

// First the listing that opens nothing, which is at once; then each free
// node is probed alone (up to half a second for one that does not answer)
// and its line printed as soon as it is known.  JSON is one array, printed
// whole.
int RunList(const Command&, const Options& options)
{
    std::vector<ZELP_PORT_DETAILS> listed(kMaxPorts);
    // The size is set in the first element alone; the others stay zero from the vector's
    // construction.
    listed[0].nSize = sizeof(ZELP_PORT_DETAILS);
    const int found = ZELPListPortDetails(listed.data(), kMaxPorts, 0);
    // A negative result counts as no nodes, and the upper limit keeps the loop inside the vector
    // whatever number comes back.
    const int count = found < 0 ? 0 : std::min(found, kMaxPorts);
    std::vector<std::string> json;
    for (int i = 0; i < count; ++i)
    {
        ZELP_PORT_DETAILS details;
        if (!Describe(listed[static_cast<std::size_t>(i)], options.probe, &details))
        {
            // The node went away between the listing and its probe, so it is left out of both
            // output forms.
            continue;
        }
        if (options.json)
        {
            // Collected because the comma after an object depends on whether another follows,
            // which is not known while later nodes may still drop out.
            json.push_back(JsonText(details, options));
            continue;
        }
        PrintText(details, options);
        if (!FlushOutput())
        {
            return kExitOk; // the reader has gone
        }
    }
    if (options.json)
    {
        // With no nodes this still prints a valid empty array, and the note below is for the text
        // form.
        std::printf("[\n");
        for (std::size_t i = 0; i < json.size(); ++i)
        {
            std::printf("%s%s\n", json[i].c_str(), i + 1 == json.size() ? "" : ",");
        }
        std::printf("]\n");
    }
    else if (count == 0)
    {
        Note("no /dev/ttyACM node exists");
    }
    return FlushOutput() ? kExitOk : kExitSystem;
}

} // namespace

// Has no kOptDaemon and no kOptConnect: RunList looks at the nodes itself and does not call
// Connect.
extern const Command kListCommand = {
    "list",
    "list [--no-probe] [--serial TEXT] [--usb-id LIST] [--json]",
    "list every /dev/ttyACM node and what is on it",
    "Lists every node /dev/ttyACM0 to /dev/ttyACM127 that exists, one a line:\n"
    "  NODE  STATE  DETAILS\n"
    "STATE is one of\n"
    "  device      the device answered the identity request (its serial number)\n"
    "  other       free, but no or a wrong answer: another device (and the process\n"
    "              that has it open without a lock, which may have read the answer)\n"
    "  not-probed  free, not asked (--no-probe)\n"
    "  busy        held by another program: which one, and how (an exclusive lock,\n"
    "              exclusive mode or a lock file LCK..ttyACMn)\n"
    "  no-access   exists but cannot be opened, and why\n"
    "  filtered    not opened: its USB ids are not in the USB filter (--usb-id)\n"
    "  closing     this process's previous connection, its port still closing\n"
    "followed by the USB vendor and product id, manufacturer, product and serial\n"
    "number that sysfs gives for the node.  The nodes are first listed without\n"
    "opening any; then each free node is asked alone, and its line printed as\n"
    "soon as it is known (up to half a second for a node that does not answer).\n"
    "--no-probe opens no node at all: what it shows comes from sysfs, the locks\n"
    "and lock files, and this user's access rights.  The device's serial number is\n"
    "the text to give --serial on this machine; with --serial the device it names\n"
    "is marked \"selected by --serial\" (in JSON \"selected\": true).\n",
    kOptJson | kOptNoProbe | kOptUsbId | kOptSerial,
    0,
    0,
    false,
    RunList,
    nullptr,
};

} // namespace zelpcli
