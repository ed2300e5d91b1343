/*
 * Chooses the serial and USB filters, puts them into effect in the library and words the outcome
 * for messages. Each text is picked together with the name of its origin, so that a refusal can
 * say which option or variable to correct.
 */
#include "selection.h"

#include <zelp.h>

namespace zelpd
{

namespace
{

// The option when given, else the environment's value; `from` names it.
std::string Pick(const std::optional<std::string>& option, const char* optionName,
                 const char* environment, const char* variable, std::string* from)
{
    // Presence decides, not content: --serial '' returns "" here and the environment is not looked
    // at.
    if (option)
    {
        *from = option->empty() ? "" : optionName;
        return *option;
    }
    std::string value = environment != nullptr ? environment : "";
    *from = value.empty() ? "" : variable;
    return value;
}

std::string Source(const std::string& from, const std::string& value)
{
    // An option reads as --serial 'X', a variable as ZELP_SERIAL='X'.
    return from[0] == '-' ? from + " '" + value + "'" : from + "='" + value + "'";
}

} // namespace

bool ApplySelection(const Options& options, const char* envSerial, const char* envUsbIds,
                    Selection* selection, std::string* error)
{
    // Built aside and copied out only once both filters are accepted, so a failure leaves
    // *selection as it was.
    Selection chosen;
    chosen.port = options.port;
    chosen.serial = Pick(options.serial, "--serial", envSerial, "ZELP_SERIAL", &chosen.serialFrom);
    chosen.usbIds = Pick(options.usbIds, "--usb-id", envUsbIds, "ZELP_USB_IDS", &chosen.usbIdsFrom);
    // Called for an empty text too, since that must replace what the library read at load.
    if (!ZELPSetSerialFilter(chosen.serial.c_str()))
    {
        *error = "bad serial number " + Source(chosen.serialFrom, chosen.serial) +
                 ": give the text 'zelp list' or 'zelp info' shows for the device, for "
                 "example TAV0517-220042; '' for any device";
        return false;
    }
    if (!ZELPSetUsbFilter(chosen.usbIds.c_str()))
    {
        *error = "bad USB id list " + Source(chosen.usbIdsFrom, chosen.usbIds) +
                 ": give vendor:product pairs of four hex digits each, separated by commas "
                 "without spaces (at most 64), for example 1209:0001,1209:0002; '' for no "
                 "filter";
        return false;
    }
    *selection = chosen;
    return true;
}

std::string DescribeSelection(const Selection& selection)
{
    // Port 3 gives /dev/ttyACM3; a negative port stands for any node.
    std::string text = selection.port >= 0 ? "/dev/ttyACM" + std::to_string(selection.port)
                                           : "any /dev/ttyACM node";
    if (!selection.serial.empty())
    {
        text += "; serial number " + selection.serial + " (" + selection.serialFrom + ")";
    }
    if (!selection.usbIds.empty())
    {
        text += "; USB ids " + selection.usbIds + " (" + selection.usbIdsFrom + ")";
    }
    return text;
}

} // namespace zelpd
