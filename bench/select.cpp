// Selecting by serial number: ZELPConnect(-1) with the serial filter set to
// the last of 2, 8 or 16 devices, each with a serial number of its own,
// beside the same probes by hand (every device asked for its identity, the
// last one kept).
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "by_hand.h"
#include "fixture.h"
#include "zelp.h"

namespace bench
{
namespace
{

// Measures how long it takes to reach one particular device among several by its serial number.
// RunSelect plugs in the ports, gives each an identity from IdentityOf, and asks for the last one,
// whose text SerialOf builds from the same index. The filter is set before the timed loop and set
// to null after it, since it outlives a single call. RegisterSelect pairs a by-hand and a library
// run for each device count.
const int kDeviceCounts[] = {2, 8, 16};

// The identity block of device n: serial number TAV01<nn>-000000.
Bytes IdentityOf(int n)
{
    Bytes block = zelpvdev::defaultIdentityBlock();
    block[8] = 1;
    // Must agree with SerialOf: device 15 has 15 in this byte and the text TAV0115-000000.
    block[9] = static_cast<std::uint8_t>(n);
    block[10] = 0;
    block[11] = 0;
    block[12] = 0;
    return block;
}

std::string SerialOf(int n)
{
    char text[32];
    std::snprintf(text, sizeof text, "TAV01%02d-000000", n);
    return text;
}

std::string FamilyName(int devices, bool byHand)
{
    return "select/serial_devices:" + std::to_string(devices) +
           (byHand ? "/by_hand" : "/ZELPConnect");
}

void RunSelect(benchmark::State& state, int devices, bool byHand)
{
    if (!RequirePrivateDev(state))
        return;
    DropWorld();
    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> ports;
    std::vector<std::unique_ptr<SlaveHolder>> holders;
    for (int n = 0; n < devices; ++n)
    {
        ports.push_back(std::make_unique<zelpvdev::VirtualPort>(n));
        ports.back()->device().setIdentity(IdentityOf(n));
        holders.push_back(std::make_unique<SlaveHolder>(n));
    }
    // The last node makes a search in ascending order pass all the others first.
    const std::string wanted = SerialOf(devices - 1);
    if (!byHand && !ZELPSetSerialFilter(wanted.c_str()))
    {
        state.SkipWithError("the serial filter refused the text");
        return;
    }
    QuiesceMonitor();
    std::vector<double> us;
    std::int64_t failures = 0;
    for (auto _ : state)
    {
        // The pause separates one round's close from the next open and lies outside the timed
        // part.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        bool found = false;
        const auto t0 = Clock::now();
        if (byHand)
        {
            for (int n = 0; n < devices; ++n)
            {
                const int fd = ProbeByHand(n);
                // Overwritten for each node, so only the last one decides: with 8 devices, node 7
                // must answer.
                found = fd != -1 && n == devices - 1;
                if (fd != -1)
                {
                    tcflush(fd, TCOFLUSH);
                    close(fd);
                }
            }
        }
        else
        {
            // A connection counts only if it reached the wanted device; the serial number is read
            // only after a successful connect.
            found = ZELPConnect(-1, 5000) == 1 && wanted == ZELPGetSerialNumber();
        }
        const auto t1 = Clock::now();
        if (!byHand)
        {
            ZELPFree();
        }
        failures += !found;
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        us.push_back(Micros(t1 - t0));
    }
    if (!byHand)
    {
        NoteFree();
        ZELPSetSerialFilter(nullptr);
    }
    state.counters["failures"] = static_cast<double>(failures);
    ReportSamples(state, FamilyName(devices, byHand), us, 1000.0, "_ms");
}

} // namespace

void RegisterSelect()
{
    for (const int devices : kDeviceCounts)
    {
        for (const bool byHand : {true, false})
        {
            RegisterTimed(
                FamilyName(devices, byHand),
                [devices, byHand](benchmark::State& s) { RunSelect(s, devices, byHand); },
                g_settings.connectIterations, benchmark::kMillisecond);
        }
    }
}

} // namespace bench
