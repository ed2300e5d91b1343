// The command table of the zelp tool.  A command is a cmd_<name>.cpp that
// defines its Command, and one line here.
#include "cli.h"

namespace zelpcli
{

extern const Command kInfoCommand;
extern const Command kReadCommand;
extern const Command kSetCommand;
extern const Command kRawCommand;
extern const Command kEventsCommand;
extern const Command kListCommand;
extern const Command kVersionCommand;
extern const Command kHelpCommand;

// In the order of the help text.
const Command* const kCommands[] = {
    &kInfoCommand,   &kReadCommand, &kSetCommand,     &kRawCommand,
    &kEventsCommand, &kListCommand, &kVersionCommand, &kHelpCommand,
};
const std::size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

const Command* FindCommand(const std::string& name)
{
    for (const Command* command : kCommands)
    {
        if (name == command->name)
        {
            return command;
        }
    }
    return nullptr;
}

} // namespace zelpcli
