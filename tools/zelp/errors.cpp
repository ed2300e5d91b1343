// Error reporting of the zelp tool: every message starts with "zelp: ".
#include "cli.h"

#include <cstdarg>

namespace zelpcli
{

namespace
{

void Report(const char* format, std::va_list args)
{
    std::fputs("zelp: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
}

} // namespace

void Error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    Report(format, args);
    va_end(args);
}

int UsageError(const Command* command, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    Report(format, args);
    va_end(args);
    if (command != nullptr)
    {
        std::fprintf(stderr, "usage: zelp %s\nTry 'zelp help %s' for more.\n", command->synopsis,
                     command->name);
    }
    else
    {
        std::fprintf(stderr, "usage: zelp COMMAND [OPTIONS] [ARGS]\nTry 'zelp --help' for the "
                             "commands.\n");
    }
    return kExitUsage;
}

} // namespace zelpcli
