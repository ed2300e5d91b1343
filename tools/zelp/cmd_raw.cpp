// zelp raw: a raw command, with its reply in hex.
#include "cli.h"

#include <zelp.h>

#include <climits>

namespace zelpcli
{

namespace
{

// Turns the hex arguments into bytes, sends them as one command and, when --reply asks for it,
// reads a reply and prints it in hex. All arguments are parsed and the size checked before the
// daemon or the device is involved, so a usage error sends nothing. Sending and reading are
// separate library calls, and PrintRaw does the output. The limit is inclusive: 4096 bytes pass,
// 4097 are refused.
constexpr std::size_t kMaxCommand = 4096;

int RunRaw(const Command& command, const Options& options)
{
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < options.args.size(); ++i)
    {
        std::string bad;
        // Every argument goes into the same vector, so "12 55" and "AA" make one command of three
        // bytes.
        if (!ParseHexArgument(options.args[i], &bytes, &bad))
        {
            return UsageError(&command,
                              "bad hex byte '%s' in argument %zu '%s': use two hex digits a "
                              "byte, for example 12 55 AA",
                              bad.c_str(), i + 1, options.args[i].c_str());
        }
    }
    if (bytes.size() > kMaxCommand)
    {
        return UsageError(&command, "command too long: %zu bytes, at most %zu", bytes.size(),
                          kMaxCommand);
    }
    if (options.daemon)
    {
        return DaemonRaw(options, bytes);
    }
    const int connected = Connect(options);
    if (connected != kExitOk)
    {
        return connected;
    }
    // The command and the reply are two calls, so that a failure says which
    // half failed: the command that did not go out, or the reply that did
    // not come.
    const int sent =
        ZELPSendCommandEx(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr);
    // Anything but 0 means the command did not go out, so no reply is waited for.
    if (sent != 0)
    {
        return NotSentError("the command", sent);
    }
    // At least one element, so that without --reply a zero or negative option value is not
    // converted to a size; a negative one would become enormous.
    std::vector<unsigned char> reply(
        static_cast<std::size_t>(options.reply > 0 ? options.reply : 1));
    int length = 0;
    if (options.reply > 0)
    {
        // Goes in as the room in the buffer and comes back as the number of bytes received.
        length = static_cast<int>(options.reply);
        // A command of no bytes only reads.
        const int got = ZELPSendCommandEx(bytes.data(), 0, reply.data(), &length);
        if (got == 1)
        {
            Error(Disconnected() ? "no reply: disconnected"
                                 : "no reply: the command went out, no reply came within 200 ms");
            return kExitDevice;
        }
        // The length is about to size the vector and appear in the note, so a value outside 0 to N
        // is replaced by 0.
        if (length < 0 || length > options.reply)
        {
            length = 0;
        }
        // A result of 2 is a short reply: it is noted on stderr, still printed, and the exit code
        // stays kExitOk.
        if (got == 2)
        {
            Note("short reply: " + std::to_string(length) + " of " + std::to_string(options.reply) +
                 " bytes");
        }
    }
    // Drops the unused tail; without --reply the length is 0 and the vector ends up empty.
    reply.resize(static_cast<std::size_t>(length));
    PrintRaw(bytes, reply, options);
    return kExitOk;
}

} // namespace

// Without --reply the text form prints nothing, while JSON still shows the bytes sent.
void PrintRaw(const std::vector<unsigned char>& sent, const std::vector<unsigned char>& reply,
              const Options& options)
{
    const std::string text = Hex(reply.data(), reply.size());
    if (options.json)
    {
        // A null reply means none was asked for, which keeps it apart from an empty string, a
        // reply of no bytes.
        std::printf("{\"sent\":%s,\"reply\":%s}\n",
                    JsonString(Hex(sent.data(), sent.size()).c_str()).c_str(),
                    options.reply > 0 ? JsonString(text.c_str()).c_str() : "null");
    }
    else if (options.reply > 0)
    {
        std::printf("%s\n", text.c_str());
    }
}

// The number of arguments has no real upper limit because one argument may hold many bytes; RunRaw
// limits the bytes instead.
extern const Command kRawCommand = {
    "raw",
    "raw HEX... [--reply N] [--port N] [--serial TEXT] [--timeout MS] [--usb-id LIST]\n"
    "           [--daemon[=PATH]] [--json]",
    "send a raw command and print the reply in hex",
    "Connects and sends the command bytes as given, with nothing added.  Each\n"
    "argument holds one or more bytes in hex: \"12 55 AA\", \"1255aa\", \"12:55:aa\"\n"
    "and \"0x12\" are all accepted.  At most 4096 bytes.\n"
    "  --reply N      read a reply of up to N bytes (1 to 4096) and print it in hex;\n"
    "                 a shorter reply is printed and noted on stderr.  Without\n"
    "                 --reply nothing is read and nothing is printed.\n"
    "A failure says which half failed: \"no room\" (the command did not go out\n"
    "within 200 ms), \"no reply\" (none came within 200 ms) or \"disconnected\".\n",
    kOptConnect | kOptReply | kOptDaemon | kOptJson,
    1,
    INT_MAX,
    true,
    RunRaw,
    "the command bytes in hex",
};

} // namespace zelpcli
