// zelp-gadget-device: serves the emulated zelp device on the device side of
// the USB gadget (/dev/ttyGS0) until SIGINT or SIGTERM, opening it again
// after every unplug.  Inside the kernel test VM it makes the real
// /dev/ttyACM0 answer like the device, for the zelp tool or any program:
//
//   tests/kernel/run -- sh -c 'zelp-gadget-device & sleep 1; zelp info'
//
// Options: --tty PATH (default $ZELP_KERNEL_GADGET_TTY or /dev/ttyGS0),
// --foreign (read everything, answer nothing), --verbose (print every
// request and answer on standard error).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "gadget.h"
#include "zelpvdev/device.h"

int main(int argc, char** argv)
{
    const char* envTty = std::getenv("ZELP_KERNEL_GADGET_TTY");
    std::string tty = envTty != nullptr && *envTty != '\0' ? envTty : "/dev/ttyGS0";
    bool foreign = false;
    bool verbose = false;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--tty" && i + 1 < argc)
            tty = argv[++i];
        else if (arg == "--foreign")
            foreign = true;
        else if (arg == "--verbose")
            verbose = true;
        else
        {
            std::fprintf(stderr,
                         "usage: zelp-gadget-device [--tty PATH] [--foreign] [--verbose]\n");
            return 2;
        }
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto device = std::make_shared<zelpvdev::Device>();
    device->setForeign(foreign);
    if (verbose)
    {
        device->setObserver(
            [](const zelpvdev::Record& record, bool sent)
            {
                std::fprintf(stderr, "zelp-gadget-device: %s %s\n", sent ? "->" : "<-",
                             zelpvdev::toHex(record.data).c_str());
            });
    }
    try
    {
        kernel::GadgetDevice gadget(tty, device);
        std::fprintf(stderr, "zelp-gadget-device: serving %s\n", tty.c_str());
        int signal = 0;
        sigwait(&stopSignals, &signal);
        std::fprintf(stderr, "zelp-gadget-device: %u hang-ups, %zu requests\n", gadget.hangups(),
                     device->requests().size());
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "zelp-gadget-device: %s\n", e.what());
        return 1;
    }
    return 0;
}
