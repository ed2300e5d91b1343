// zelp set: one setting frame.
#include "cli.h"

#include <zelp.h>

namespace zelpcli
{

namespace
{

// Reads four or five byte parameters, sends them as one setting frame and prints the frame in hex.
// The parameters are checked before the daemon or the device is involved, so a bad one sends
// nothing. SettingFrameText supplies the same text for the success line and for the error.
int RunSet(const Command& command, const Options& options)
{
    int params[5] = {0, 0, 0, 0, 0};
    // The array has five places, so this relies on the limit of five arguments in kSetCommand.
    for (std::size_t i = 0; i < options.args.size(); ++i)
    {
        long long value = 0;
        if (!ParseInteger(options.args[i], 0, 255, &value))
        {
            return UsageError(&command,
                              "bad parameter P%zu '%s': give a byte, 0 to 255 or 0x00 to 0xFF",
                              i + 1, options.args[i].c_str());
        }
        params[i] = static_cast<int>(value);
    }
    if (options.daemon)
    {
        // The argument count goes along because a P5 left out and a P5 of 0 look the same in the
        // array.
        return DaemonSet(options, params, options.args.size());
    }
    const int connected = Connect(options);
    if (connected != kExitOk)
    {
        return connected;
    }
    // The four-parameter call is used when P5 was left out, and the Ex call when it was given,
    // even as 0.
    const int result =
        options.args.size() == 5
            ? ZELPUpdateSettingEx(params[0], params[1], params[2], params[3], params[4])
            : ZELPUpdateSetting(params[0], params[1], params[2], params[3]);
    if (result != 0)
    {
        return NotSentError("the setting frame " + SettingFrameText(params), result);
    }
    std::printf("sent %s\n", SettingFrameText(params).c_str());
    return kExitOk;
}

} // namespace

std::string SettingFrameText(const int params[5])
{
    // The parameters fill bytes 1 to 5 between fixed values: 1 2 3 4 with P5 left out gives 00 01
    // 02 03 04 00 01 00.
    const unsigned char frame[8] = {0,
                                    static_cast<unsigned char>(params[0]),
                                    static_cast<unsigned char>(params[1]),
                                    static_cast<unsigned char>(params[2]),
                                    static_cast<unsigned char>(params[3]),
                                    static_cast<unsigned char>(params[4]),
                                    1,
                                    0};
    return Hex(frame, sizeof frame);
}

// The 4 and 5 are the fewest and most arguments; raising the 5 means enlarging the array in RunSet
// too.
extern const Command kSetCommand = {
    "set",
    "set P1 P2 P3 P4 [P5] [--port N] [--serial TEXT] [--timeout MS] [--usb-id LIST]\n"
    "           [--daemon[=PATH]]",
    "send a setting frame",
    "Connects and sends the setting frame 00 P1 P2 P3 P4 P5 01 00 (P5 is 0 when\n"
    "left out).  Each parameter is a byte, 0 to 255, in decimal or as 0xNN.\n"
    "Prints the frame sent; the device sends no reply.\n",
    kOptConnect | kOptDaemon,
    4,
    5,
    true,
    RunSet,
    nullptr,
};

} // namespace zelpcli
