// zelp read: readings, one a line.
#include "cli.h"

#include <zelp.h>

namespace zelpcli
{

namespace
{

// Takes a series of readings from the device and prints each as it arrives, through PrintReading.
// After connecting, the loop pauses between readings, tells a signal from a failed exchange, and
// carries on after a failure so that a device that returns is read again. While the device is
// away, WaitingNotes reports the reason. Failures are counted and decide the exit code at the end.
int RunRead(const Command&, const Options& options)
{
    if (options.daemon)
    {
        return DaemonRead(options);
    }
    const int connected = Connect(options, true);
    if (connected != kExitOk)
    {
        return connected;
    }
    // Once the device has gone, the readings fail until it is back; the notes
    // say why it is not.
    WaitingNotes notes(options);
    // A negative count means the option was not given and becomes one reading; 0 passes through
    // and makes the loop endless.
    const long long count = options.count < 0 ? 1 : options.count;
    int failures = 0;
    for (long long i = 0; count == 0 || i < count; ++i)
    {
        // The pause comes before every reading but the first, so the last one is not followed by a
        // useless wait. A false result from Pause ends the run.
        if (i > 0 && !Pause(options.interval))
        {
            break;
        }
        int field[5] = {0, 0, 0, 0, 0};
        double value = 0.0;
        if (!Disconnected())
        {
            notes.Restart();
        }
        if (ZELPReadValue(&field[0], &field[1], &field[2], &field[3], &field[4], &value) != 0)
        {
            if (Interrupted())
            {
                // SIGINT or SIGTERM cut this exchange's wait short: it is how
                // a run of readings ends, not a failed reading.
                break;
            }
            ErrorNow(kExitDevice, "reading " + std::to_string(i + 1) + " failed: " +
                                      (Disconnected() ? "disconnected (waiting for the device)"
                                                      : "no valid reply from the device"));
            ++failures;
            if (Disconnected())
            {
                notes.Update();
            }
            // A failed reading uses up its turn: --count 3 with one failure prints two lines, and
            // the command returns kExitDevice.
            continue;
        }
        if (!PrintReading(field, value, options.json))
        {
            // Breaks and does not return, so failures before the reader left still set the exit
            // code.
            break; // the reader has gone
        }
    }
    return failures == 0 ? kExitOk : kExitDevice;
}

} // namespace

// The array parameter is really a pointer, so the caller must supply five values. The result is
// false when the line could not be written.
bool PrintReading(const int field[5], double value, bool json)
{
    // The conditional binds looser than ||, so the test covers both values: with field 1 at 3 or 4
    // a value of 1.5 prints as 1.50, otherwise as 1.500.
    const int decimals = field[0] == 3 || field[0] == 4 ? 2 : 3;
    if (json)
    {
        std::printf("{\"field1\":%d,\"field2\":%d,\"field3\":%d,\"field4\":%d,\"field5\":%d,"
                    "\"value\":%.*f}\n",
                    field[0], field[1], field[2], field[3], field[4], decimals, value);
    }
    else
    {
        std::printf("field1=%d field2=%d field3=%d field4=%d field5=%d value=%.*f\n", field[0],
                    field[1], field[2], field[3], field[4], decimals, value);
    }
    // Flushed for each reading, so a program on the other end of a pipe gets it without waiting
    // for a full buffer.
    return FlushOutput();
}

extern const Command kReadCommand = {
    "read",
    "read [--count N] [--interval MS] [--port N] [--serial TEXT] [--timeout MS]\n"
    "            [--usb-id LIST] [--daemon[=PATH]] [--json]",
    "print readings: the five fields and the value",
    "Connects and prints N readings, one a line:\n"
    "  field1=F1 field2=F2 field3=F3 field4=F4 field5=F5 value=V\n"
    "The value has two decimals when field 1 is 3 or 4 and three otherwise.\n"
    "A failed reading is reported on stderr (\"disconnected\" once the device has\n"
    "gone), the next one is still taken, and the exit code is then 1.  SIGINT or\n"
    "SIGTERM stops the readings (exit 0).  While it waits for the device, at the\n"
    "start or after a disconnection, it says why on stderr each time the reason\n"
    "changes (\"zelp: waiting for the device on NODES: REASON\").\n"
    "  --count N      number of readings (default 1; 0: until interrupted)\n"
    "  --interval MS  pause between readings (default 1000)\n",
    kOptConnect | kOptCount | kOptInterval | kOptDaemon | kOptJson,
    0,
    0,
    true,
    RunRead,
    nullptr,
};

} // namespace zelpcli
