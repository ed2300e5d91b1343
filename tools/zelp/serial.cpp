// --serial for the zelp tool: the library's serial filter, the device it
// selects in a listing, and why no device answered while only other devices
// did (ZELP_SEARCH_OTHER_SERIAL).
#include "cli.h"

#include <zelp.h>

#include <cstdlib>
#include <cstring>

namespace zelpcli
{

std::string SerialWanted(const Options& options)
{
    if (!options.serial.empty())
    {
        return options.serial;
    }
    const char* fromEnvironment = std::getenv("ZELP_SERIAL");
    return fromEnvironment != nullptr ? fromEnvironment : "";
}

bool SelectedBySerial(const Options& options, const char* deviceSerial)
{
    return !options.serial.empty() && options.serial == deviceSerial;
}

std::string OtherSerialReason(const ZELP_SEARCH_DETAILS& details, const Options& options)
{
    std::string text = "no device there has serial number " + SerialWanted(options);
    if (details.nSize < ZELP_SEARCH_DETAILS_SIZE_2 || details.nOtherSerial <= 0)
    {
        return text;
    }
    const int named =
        details.nOtherSerial < ZELP_SEARCH_SERIALS ? details.nOtherSerial : ZELP_SEARCH_SERIALS;
    text += "; found ";
    for (int i = 0; i < named; ++i)
    {
        text += i == 0 ? "" : (i + 1 == named && named == details.nOtherSerial ? " and " : ", ");
        text += std::string(details.szOtherSerials[i]) + " on " +
                NodePath(details.nOtherSerialPorts[i]);
    }
    if (details.nOtherSerial > named)
    {
        text += " and " + std::to_string(details.nOtherSerial - named) + " more";
    }
    return text;
}

} // namespace zelpcli
