// zelp info: the device's identity.
#include "cli.h"

#include <zelp.h>

#include <cstring>

namespace zelpcli
{

namespace
{

// A model character as itself when printable, else as its number.
std::string CharField(char value)
{
    // Where char is signed, a byte above 0x7F becomes negative here, fails the range test and is
    // printed as a negative number.
    const int number = static_cast<int>(value);
    // Space (0x20) is left out too, since it would be invisible in the output: 'A' prints as A, a
    // space as 32, a byte of 7 as 7.
    if (number > 0x20 && number < 0x7F)
    {
        return std::string(1, value);
    }
    return std::to_string(number);
}

// Connects, collects the three parts of the identity and leaves the printing to PrintIdentity.
// With --daemon the request is handed over before any connection is tried.
int RunInfo(const Command&, const Options& options)
{
    if (options.daemon)
    {
        return DaemonInfo(options);
    }
    const int connected = Connect(options);
    if (connected != kExitOk)
    {
        // Connect's result is already an exit code, so it is passed on as it is.
        return connected;
    }
    MODEL_INFORMATION model;
    HW_INFORMATION hardware;
    // Zeroed first, so a field the library does not fill prints as 0 and not as stack contents.
    std::memset(&model, 0, sizeof model);
    std::memset(&hardware, 0, sizeof hardware);
    ZELPGetDeviceInformation(&model);
    ZELPGetHWInformation(&hardware);
    char serial[64];
    // Works on a local copy, cut to 63 characters if longer.
    std::snprintf(serial, sizeof serial, "%s", ZELPGetSerialNumber());
    PrintIdentity(serial, model, hardware, options.json);
    return kExitOk;
}

} // namespace

// Takes the identity as plain data and makes no library call, so it can print one from any source.
void PrintIdentity(const char* serial, const MODEL_INFORMATION& model,
                   const HW_INFORMATION& hardware, bool json)
{
    if (json)
    {
        // One character and a terminator make a C string for JsonString; a zero model character
        // becomes an empty string.
        const char m1[2] = {model.chModel1, 0};
        const char m2[2] = {model.chModel2, 0};
        // chModel1 and chModel2 go out as strings, while chModel3 and chModel4, also characters,
        // are cast and printed as numbers, as in the text form.
        std::printf("{\"serial\":%s,\"model\":{\"chModel1\":%s,\"chModel2\":%s,\"chModel3\":%d,"
                    "\"chModel4\":%d,\"nModel5\":%d,\"nModel6\":%d},"
                    "\"hardware\":{\"nHW1\":%d,\"nHW2\":%d,\"nHW3\":%d}}\n",
                    JsonString(serial).c_str(), JsonString(m1).c_str(), JsonString(m2).c_str(),
                    static_cast<int>(model.chModel3), static_cast<int>(model.chModel4),
                    model.nModel5, model.nModel6, hardware.nHW1, hardware.nHW2, hardware.nHW3);
    }
    else
    {
        std::printf("serial    %s\n", serial);
        std::printf("model     chModel1=%s chModel2=%s chModel3=%d chModel4=%d nModel5=%d "
                    "nModel6=%d\n",
                    CharField(model.chModel1).c_str(), CharField(model.chModel2).c_str(),
                    static_cast<int>(model.chModel3), static_cast<int>(model.chModel4),
                    model.nModel5, model.nModel6);
        std::printf("hardware  nHW1=%d nHW2=%d nHW3=%d\n", hardware.nHW1, hardware.nHW2,
                    hardware.nHW3);
    }
}

// kOptConnect stands for the options of making a connection, which the usage line spells out.
extern const Command kInfoCommand = {
    "info",
    "info [--port N] [--serial TEXT] [--timeout MS] [--usb-id LIST] [--daemon[=PATH]]\n"
    "            [--json]",
    "connect and print the model, hardware information and serial number",
    "Connects to the device and prints its identity:\n"
    "  serial    the serial number (for example TAV0517-220042)\n"
    "  model     chModel1 to chModel4, nModel5 and nModel6 of the model information\n"
    "  hardware  nHW1 to nHW3 of the hardware information\n",
    kOptConnect | kOptDaemon | kOptJson,
    0,
    0,
    true,
    RunInfo,
    nullptr,
};

} // namespace zelpcli
