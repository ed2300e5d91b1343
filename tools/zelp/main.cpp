// zelp - the device from a terminal: identity, readings, settings, raw
// commands and connection events, through the public interface of libzelp.
// The commands are in cmd_*.cpp, listed in commands.cpp.
#include "cli.h"

#include <zelp.h>

#include <cerrno>
#include <cstring>

namespace
{

using namespace zelpcli;

int Run(int argc, char** argv)
{
    if (argc < 2)
    {
        return UsageError(nullptr, "missing command");
    }
    const std::string name = argv[1];
    if (name == "-h" || name == "--help")
    {
        PrintGeneralHelp(stdout);
        return kExitOk;
    }
    if (name == "--version")
    {
        const Command* version = FindCommand("version");
        return version->run(*version, Options());
    }
    const Command* command = FindCommand(name);
    if (command == nullptr)
    {
        if (!name.empty() && name[0] == '-')
        {
            return UsageError(nullptr, "unknown option '%s' (options follow the command)",
                              name.c_str());
        }
        return UsageError(nullptr, "unknown command '%s'", name.c_str());
    }
    Options options;
    const int parsed = ParseOptions(*command, argc - 2, argv + 2, &options);
    if (parsed != kExitOk)
    {
        return parsed;
    }
    if (options.help)
    {
        PrintCommandHelp(*command, stdout);
        return kExitOk;
    }
    if (command->device && !InstallSignalHandlers())
    {
        Error("cannot set up signal handling: %s", std::strerror(errno));
        return kExitSystem;
    }
    return command->run(*command, options);
}

} // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int code = Run(argc, argv);
    // Every way out ends the connection and joins the library's thread first.
    ZELPFree();
    FinishErrors(code);
    std::fflush(stdout);
    return code;
}
