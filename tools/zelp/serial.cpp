// --serial for the zelp tool: the serial number the library's filter keeps,
// and the device it selects in a listing.
#include "cli.h"

#include <zelp.h>

#include <cstdlib>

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

} // namespace zelpcli
