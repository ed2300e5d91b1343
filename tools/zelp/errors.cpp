// Error reporting of the zelp tool: every message starts with "zelp: " on
// stderr; with --json an error is one JSON object on stdout instead.
#include "cli.h"

#include <cstdarg>

namespace zelpcli
{

namespace
{

bool g_bJson = false;
std::string g_pending; // --json: the errors so far, for FinishErrors()

// Messages are a line or two: longer ones are cut.
std::string Format(const char* format, std::va_list args)
{
    char text[1024] = "";
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

void PrintJsonError(const std::string& text, int status)
{
    std::printf("{\"error\":%s,\"status\":%d}\n", JsonString(text.c_str()).c_str(), status);
    std::fflush(stdout);
}

} // namespace

void SetJsonErrors(bool on)
{
    g_bJson = on;
}

void ErrorLines(const std::vector<std::string>& lines)
{
    if (g_bJson)
    {
        // Lines of one error are joined with a space and separate errors with "; ": {"a", "b"}
        // followed by {"c"} leaves "a b; c" in g_pending.
        std::string text;
        for (const std::string& line : lines)
        {
            text += (text.empty() ? "" : " ") + line;
        }
        g_pending += (g_pending.empty() ? "" : "; ") + text;
        return;
    }
    NoteLines(lines);
}

void Error(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    ErrorLines({text});
}

// Bypasses g_pending, so FinishErrors does not print this text a second time.
void ErrorNow(int status, const std::string& text)
{
    if (g_bJson)
    {
        PrintJsonError(text, status);
    }
    else
    {
        std::fprintf(stderr, "zelp: %s\n", text.c_str());
    }
}

void Note(const std::string& text)
{
    NoteLines({text});
}

void NoteLines(const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
    {
        // Compares addresses, not text, so a later line equal to the first still gets the indent.
        // The six spaces are as wide as "zelp: ".
        std::fprintf(stderr, "%s%s\n", &line == &lines.front() ? "zelp: " : "      ", line.c_str());
    }
}

// Needs the final exit status, which is why Error() under --json only collects. Clearing g_pending
// makes a second call print nothing, and the status comes back unchanged.
int FinishErrors(int status)
{
    if (g_bJson && !g_pending.empty())
    {
        PrintJsonError(g_pending, status);
        g_pending.clear();
    }
    return status;
}

int UsageError(const Command* command, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    // The finished text goes through "%s" because it can hold a user's argument, whose percent
    // signs must not be read as a format.
    Error("%s", text.c_str());
    // The usage hint is plain text, so it is left out when the error is to be JSON.
    if (g_bJson)
    {
        return kExitUsage;
    }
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
    // Disconnection is tested first because it explains the failure better than a lack of room,
    // whatever value sent has.
    if (Disconnected())
    {
        Error("%s was not sent: disconnected", what.c_str());
    }
    else if (sent == 1)
    {
        Error("no room: %s did not go out within 200 ms (the device is not reading)", what.c_str());
    }
    else
    {
        Error("no room: only part of %s went out within 200 ms", what.c_str());
    }
    return kExitDevice;
}

} // namespace zelpcli
