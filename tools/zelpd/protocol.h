// The protocol, version 1: newline-delimited JSON, one object a line.  This
// unit turns a client's line into a checked request and builds every line the
// daemon sends; it does no I/O and touches no device.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelpd
{

using json = nlohmann::json;

constexpr int kProtocolVersion = 1;
// A client's line, without its newline, is at most this long.
constexpr std::size_t kMaxLine = 4096;
constexpr int kMaxRawReply = 4096;

enum class Command
{
    Watch,
    Info,
    Read,
    Set,
    Raw,
};

// The request's "id", echoed in its reply.
struct RequestId
{
    bool present = false;
    json value;
};

struct Request
{
    Command command = Command::Info;
    RequestId id;
    // watch
    bool enable = true;
    bool readings = false;
    // set: 4 or 5 values, each 0..255
    std::vector<int> values;
    // raw
    std::vector<unsigned char> bytes;
    int replyLength = 0;
};

struct Parsed
{
    std::optional<Request> request; // empty: `error` says why
    RequestId id;                   // as far as the line had one
    std::string error;
};

// Checks one line (without its newline) as a request.  Never throws.
Parsed ParseRequest(std::string_view line);

// Hex text of bytes, two lower-case digits a byte, nothing between.
std::string Hex(const unsigned char* bytes, std::size_t count);
// Hex digits in pairs; spaces, ':' and '-' between bytes are allowed.
bool ParseHex(const std::string& text, std::vector<unsigned char>* bytes);

// CLOCK_MONOTONIC in seconds, the clock of every "t".
double MonotonicSeconds();

struct Reading
{
    std::array<int, 5> fields{};
    double value = 0;
    double t = 0; // MonotonicSeconds() when the exchange ended
};

// What `info` tells of a connected device, as `zelp info --json` names it.
struct Identity
{
    int port = -1; // the node, -1 when it could not be told
    std::string serial;
    char model1 = 0;
    char model2 = 0;
    int model3 = 0;
    int model4 = 0;
    int model5 = 0;
    int model6 = 0;
    int hw1 = 0;
    int hw2 = 0;
    int hw3 = 0;
};

// The lines the daemon sends, each with its newline.
std::string VersionLine(const std::string& release);
std::string OkLine(const RequestId& id);
std::string ErrorLine(const RequestId& id, const std::string& message);
std::string ErrorLine(const std::string& message); // not a reply: no id
// A device exchange that failed, with the library's result code.
std::string ExchangeErrorLine(const RequestId& id, const std::string& message, int result);
std::string DeviceLine(bool connected); // an event
std::string InfoLine(const RequestId& id, const std::optional<Identity>& identity,
                     const std::string& release);
std::string ReadingLine(const Reading& reading, const RequestId* id);
std::string SettingLine(const std::vector<int>& values, int pid);
std::string RawLine(const RequestId& id, const std::vector<unsigned char>& reply, int result);

} // namespace zelpd
