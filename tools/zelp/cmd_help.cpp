// zelp help: the general help or a command's.
#include "cli.h"

namespace zelpcli
{

namespace
{

// Without an argument this prints the general help; with one it looks the word up through
// FindCommand and prints that command's help, or returns a usage error, reported against help
// itself, when the name is unknown.
int RunHelp(const Command& command, const Options& options)
{
    if (options.args.empty())
    {
        PrintGeneralHelp(stdout);
        return kExitOk;
    }
    const Command* topic = FindCommand(options.args[0]);
    if (topic == nullptr)
    {
        return UsageError(&command, "unknown command '%s'", options.args[0].c_str());
    }
    PrintCommandHelp(*topic, stdout);
    return kExitOk;
}

} // namespace

extern const Command kHelpCommand = {
    "help",
    "help [COMMAND]",
    "print help for a command",
    "Prints the help of COMMAND.\n",
    0,
    0,
    1,
    false,
    RunHelp,
    nullptr,
};

} // namespace zelpcli
