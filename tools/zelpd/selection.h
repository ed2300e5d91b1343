// Which device the daemon serves: --port, --serial and --usb-id, put into
// effect through the library's filters.  An option replaces the environment
// variable the library read at load (ZELP_SERIAL, ZELP_USB_IDS), and "" given
// as the option clears the filter whatever the environment says.
#pragma once

#include "options.h"

#include <string>

namespace zelpd
{

struct Selection
{
    int port = -1;
    std::string serial; // "" for any device
    std::string usbIds; // "" for every node
    // Where each filter came from: "--serial", "ZELP_SERIAL" or "" for none.
    std::string serialFrom;
    std::string usbIdsFrom;
};

// Sets the library's serial and USB filters from the options, else from
// `envSerial` and `envUsbIds` (the environment, null when unset).  Returns
// false with a one-line `error` for a text the library refuses, from the
// command line or from the environment: the library ignores a malformed
// variable at load, and a daemon that then served whatever device answers
// would serve the wrong one.
bool ApplySelection(const Options& options, const char* envSerial, const char* envUsbIds,
                    Selection* selection, std::string* error);

// "any /dev/ttyACM node", "/dev/ttyACM3", with "; serial TAV... (--serial)"
// and "; USB ids 1209:0001 (ZELP_USB_IDS)" for the filters that are set.
std::string DescribeSelection(const Selection& selection);

} // namespace zelpd
