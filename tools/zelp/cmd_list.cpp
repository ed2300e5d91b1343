// zelp list: every /dev/ttyACM node, with what sysfs says about it, whether
// another program holds it or it cannot be opened, and whether the device
// answers on it.
#include "cli.h"

#include <zelp.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace zelpcli
{

namespace
{

constexpr int kMaxPorts = kLastNode - kFirstNode + 1;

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
    case kPortClosing:
        return "closing";
    default:
        return "unknown";
    }
}

// "1234:5678 Maker Product serial 0001", or "" without USB data.
std::string UsbText(const ZELP_PORT_INFO& port)
{
    if (port.nVendorId < 0 || port.nProductId < 0)
    {
        return "";
    }
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", port.nVendorId & 0xFFFF, port.nProductId & 0xFFFF);
    std::string text = std::string("USB ") + ids;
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
    return text;
}

std::string StateText(const ZELP_PORT_INFO& port, const Options& options)
{
    const std::string selected =
        SelectedBySerial(options, port.szDeviceSerial) ? ", selected by --serial" : "";
    switch (port.nState)
    {
    case ZELP_PORT_DEVICE:
        return std::string("serial number ") + port.szDeviceSerial + selected;
    case ZELP_PORT_CONNECTED:
        return std::string("serial number ") + port.szDeviceSerial + " (this process)" + selected;
    case ZELP_PORT_OTHER:
        return "no or a wrong answer to the identity request: another device";
    case ZELP_PORT_BUSY:
        return "held by " + HolderText(port.nHolderPid);
    case ZELP_PORT_NO_ACCESS:
        return std::string("cannot open: ") + std::strerror(port.nError) +
               NodeAccessText(port.szPath);
    case kPortClosing:
        return "this process's previous connection, its port still closing";
    default:
        return "";
    }
}

void PrintText(const ZELP_PORT_INFO& port, const Options& options)
{
    std::string line = port.szPath;
    line.resize(std::max<std::size_t>(line.size() + 1, 15), ' ');
    std::string state = StateName(port.nState);
    state.resize(std::max<std::size_t>(state.size() + 1, 11), ' ');
    line += state + StateText(port, options);
    const std::string usb = UsbText(port);
    if (!usb.empty())
    {
        line += (port.nState == ZELP_PORT_NOT_PROBED ? "" : "; ") + usb;
    }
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

// With --serial, whether the node holds the device it names.
std::string SelectedJson(const ZELP_PORT_INFO& port, const Options& options)
{
    if (options.serial.empty())
    {
        return "";
    }
    return std::string(",\"selected\":") +
           (SelectedBySerial(options, port.szDeviceSerial) ? "true" : "false");
}

void PrintJson(const ZELP_PORT_INFO& port, const Options& options, bool last)
{
    std::printf("{\"device\":%s,\"port\":%d,\"state\":\"%s\",\"device_serial\":%s%s,"
                "\"vid\":%s,\"pid\":%s,\"manufacturer\":%s,\"product\":%s,"
                "\"serial_number\":%s,\"holder_pid\":%s,\"errno\":%d,\"error\":%s}%s\n",
                JsonString(port.szPath).c_str(), port.nPort, StateName(port.nState),
                JsonString(port.szDeviceSerial).c_str(), SelectedJson(port, options).c_str(),
                JsonNumberOrNull(port.nVendorId, port.nVendorId >= 0).c_str(),
                JsonNumberOrNull(port.nProductId, port.nProductId >= 0).c_str(),
                JsonString(port.szManufacturer).c_str(), JsonString(port.szProduct).c_str(),
                JsonString(port.szUsbSerial).c_str(),
                JsonNumberOrNull(port.nHolderPid, port.nHolderPid > 0).c_str(), port.nError,
                JsonString(port.nError != 0 ? std::strerror(port.nError) : "").c_str(),
                last ? "" : ",");
}

int RunList(const Command&, const Options& options)
{
    ZELP_PORT_INFO ports[kMaxPorts];
    std::memset(ports, 0, sizeof ports);
    const int found = ZELPListPorts(ports, kMaxPorts, options.probe ? ZELP_LIST_PROBE : 0);
    const int count = found < 0 ? 0 : std::min(found, kMaxPorts);
    if (options.json)
    {
        std::printf("[\n");
    }
    for (int i = 0; i < count; ++i)
    {
        if (options.json)
        {
            PrintJson(ports[i], options, i + 1 == count);
        }
        else
        {
            PrintText(ports[i], options);
        }
    }
    if (options.json)
    {
        std::printf("]\n");
    }
    else if (count == 0)
    {
        Note("no /dev/ttyACM node exists");
    }
    return FlushOutput() ? kExitOk : kExitSystem;
}

} // namespace

extern const Command kListCommand = {
    "list",
    "list [--no-probe] [--serial TEXT] [--json]",
    "list every /dev/ttyACM node and what is on it",
    "Lists every node /dev/ttyACM0 to /dev/ttyACM127 that exists, one a line:\n"
    "  NODE  STATE  DETAILS\n"
    "STATE is one of\n"
    "  device      the device answered the identity request (its serial number)\n"
    "  other       free, but no or a wrong answer: another device\n"
    "  not-probed  free, not asked (--no-probe)\n"
    "  busy        held by another program (an exclusive lock), and which one\n"
    "  no-access   exists but cannot be opened, and why\n"
    "followed by the USB vendor and product id, manufacturer, product and serial\n"
    "number that sysfs gives for the node.  Asking a node that does not answer\n"
    "takes up to half a second.  The device's serial number is the text to give\n"
    "--serial on this machine; with --serial the device it names is marked\n"
    "\"selected by --serial\" (in JSON \"selected\": true).\n",
    kOptJson | kOptNoProbe | kOptSerial,
    0,
    0,
    false,
    RunList,
    nullptr,
};

} // namespace zelpcli
