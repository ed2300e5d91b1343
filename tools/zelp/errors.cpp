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

int NotSentError(const std::string& what, int sent)
{
    if (Disconnected())
    {
        Error("%s was not sent: disconnected", what.c_str());
    }
    else if (sent == 1)
    {
        Error("no room: %s did not go out within 200 ms (the device is not reading)",
              what.c_str());
    }
    else
    {
        Error("no room: only part of %s went out within 200 ms", what.c_str());
    }
    return kExitDevice;
}

} // namespace zelpcli
