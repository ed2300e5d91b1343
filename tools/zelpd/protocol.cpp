/*
 * Translates between the JSON lines of the socket and the daemon's types. ParseRequest turns one
 * line into a Request or an error text, with the request's id in either case once it is known.
 * Outgoing messages start in Object, which sets the class and the id, get their own members and
 * end in Line, which serialises them. Bad input is reported through return values, and the
 * functions share no changing state.
 */
#include "protocol.h"

#include <time.h>

#include <cctype>
#include <charconv>
#include <cstdint>

namespace zelpd
{

namespace
{

// Serialises one object as a line.  Text that came from a client was valid
// UTF-8 when parsed; replacing what is not keeps a line from ever failing.
std::string Line(const json& object)
{
    // An indent of -1 gives the compact form. Line feeds inside strings are escaped, so the one
    // added here is the only one and marks the end of the message.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// The id is echoed only if the client sent one. The `present` flag keeps "id": null, which is
// echoed as null, apart from no id at all.
json Object(const char* cls, const RequestId* id)
{
    json object = json::object();
    object["class"] = cls;
    if (id != nullptr && id->present)
    {
        object["id"] = id->value;
    }
    return object;
}

// Accepts JSON integers only: 5 passes, while 5.0 and "5" are refused. `high` must not be
// negative, as it is compared as an unsigned number, and `out` may be written even when the result
// is false.
bool IntegerIn(const json& value, long long low, long long high, long long* out)
{
    if (value.is_number_unsigned())
    {
        const std::uint64_t v = value.get<std::uint64_t>();
        // Compared before the conversion, because a value above the signed range would not fit in
        // a long long.
        if (v > static_cast<std::uint64_t>(high))
        {
            return false;
        }
        *out = static_cast<long long>(v);
        return *out >= low;
    }
    // Also true for unsigned numbers, which is why those are handled first; a number parsed from
    // text gets here only when it is negative.
    if (value.is_number_integer())
    {
        const long long v = value.get<long long>();
        if (v < low || v > high)
        {
            return false;
        }
        *out = v;
        return true;
    }
    return false;
}

// An optional boolean member; false when it is there with another type.
bool OptionalBool(const json& object, const char* name, bool* out, std::string* error)
{
    const auto it = object.find(name);
    if (it == object.end())
    {
        // A missing member leaves `out` alone, so the default in Request stands.
        return true;
    }
    if (!it->is_boolean())
    {
        *error = std::string("\"") + name + "\" must be true or false";
        return false;
    }
    *out = it->get<bool>();
    return true;
}

bool ParseSet(const json& object, Request* request, std::string* error)
{
    const auto it = object.find("values");
    if (it == object.end() || !it->is_array() || (it->size() != 4 && it->size() != 5))
    {
        *error = "\"values\" must be an array of 4 or 5 integers from 0 to 255";
        return false;
    }
    for (const json& v : *it)
    {
        long long number = 0;
        if (!IntegerIn(v, 0, 255, &number))
        {
            *error = "\"values\" must be an array of 4 or 5 integers from 0 to 255";
            return false;
        }
        // Values are added as they pass, so a bad third one leaves two behind; ParseRequest does
        // not hand out a request that failed.
        request->values.push_back(static_cast<int>(number));
    }
    return true;
}

bool ParseRaw(const json& object, Request* request, std::string* error)
{
    const auto hex = object.find("hex");
    // The type is tested before get, which would throw for anything but a string. The last test
    // refuses text that parses to no bytes, such as "" or one made of separators only.
    if (hex == object.end() || !hex->is_string() ||
        !ParseHex(hex->get<std::string>(), &request->bytes) || request->bytes.empty())
    {
        *error = "\"hex\" must be a string of hex bytes, for example \"1255aa0000\"";
        return false;
    }
    const auto reply = object.find("reply");
    if (reply != object.end())
    {
        long long length = 0;
        if (!IntegerIn(*reply, 0, kMaxRawReply, &length))
        {
            *error = "\"reply\" must be an integer from 0 to 4096";
            return false;
        }
        // Without "reply" this is skipped and the default length in Request stays.
        request->replyLength = static_cast<int>(length);
    }
    return true;
}

} // namespace

// The result holds a request only when every check has passed; otherwise `error` says what was
// wrong.
Parsed ParseRequest(std::string_view line)
{
    Parsed parsed;
    // The last argument turns exceptions off: malformed text, including invalid UTF-8, gives a
    // discarded value instead.
    const json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded())
    {
        parsed.error = "malformed JSON";
        return parsed;
    }
    if (!object.is_object())
    {
        parsed.error = "a request is a JSON object";
        return parsed;
    }
    // Read before the command is looked at, so the errors below can carry the id. It may be of any
    // JSON type, as it is only stored and sent back.
    const auto id = object.find("id");
    if (id != object.end())
    {
        parsed.id.present = true;
        parsed.id.value = *id;
    }
    const auto cmd = object.find("cmd");
    if (cmd == object.end() || !cmd->is_string())
    {
        parsed.error = "a request needs \"cmd\", a string";
        return parsed;
    }
    Request request;
    request.id = parsed.id;
    const std::string name = cmd->get<std::string>();
    bool ok = true;
    if (name == "watch")
    {
        request.command = Command::Watch;
        // The second member is checked only if the first was good, so `error` keeps the first
        // complaint.
        ok = OptionalBool(object, "enable", &request.enable, &parsed.error) &&
             OptionalBool(object, "readings", &request.readings, &parsed.error);
    }
    else if (name == "info")
    {
        request.command = Command::Info;
    }
    else if (name == "read")
    {
        request.command = Command::Read;
    }
    else if (name == "set")
    {
        request.command = Command::Set;
        ok = ParseSet(object, &request, &parsed.error);
    }
    else if (name == "raw")
    {
        request.command = Command::Raw;
        ok = ParseRaw(object, &request, &parsed.error);
    }
    else
    {
        // Dumping the name as JSON adds the quotes and escapes control characters, so whatever the
        // client sent can be shown in the message.
        parsed.error =
            "unknown command " + json(name).dump(-1, ' ', false, json::error_handler_t::replace);
        return parsed;
    }
    if (ok)
    {
        // Skipped after a failed check, which has already filled parsed.error.
        parsed.request = std::move(request);
    }
    return parsed;
}

std::string Hex(const unsigned char* bytes, std::size_t count)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i)
    {
        // High half first, two digits a byte: 0x5a gives "5a" and 0x07 gives "07".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// Separators may stand between bytes but not inside one: "12:55 aa" gives three bytes, "1 2" is
// refused. `bytes` is replaced only on success.
bool ParseHex(const std::string& text, std::vector<unsigned char>* bytes)
{
    std::vector<unsigned char> out;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end)
    {
        if (*p == ' ' || *p == ':' || *p == '-')
        {
            ++p;
            continue;
        }
        // Exactly two digits a byte: from_chars alone would take a sign or
        // a single digit.
        unsigned value = 0;
        // The length test comes first, so p[1] is not read when a single digit is left. isxdigit
        // needs the casts, since a negative char is outside its domain.
        if (end - p < 2 || std::isxdigit(static_cast<unsigned char>(p[0])) == 0 ||
            std::isxdigit(static_cast<unsigned char>(p[1])) == 0 ||
            std::from_chars(p, p + 2, value, 16).ptr != p + 2)
        {
            return false;
        }
        out.push_back(static_cast<unsigned char>(value));
        p += 2;
    }
    *bytes = std::move(out);
    return true;
}

// The monotonic clock does not jump when the system time is set, so the difference between two
// values is an elapsed time; a single value is not a date.
double MonotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::string VersionLine(const std::string& release)
{
    json object = Object("VERSION", nullptr);
    object["release"] = release;
    object["proto"] = kProtocolVersion;
    return Line(object);
}

std::string OkLine(const RequestId& id)
{
    return Line(Object("OK", &id));
}

std::string ErrorLine(const RequestId& id, const std::string& message)
{
    json object = Object("ERROR", &id);
    object["message"] = message;
    return Line(object);
}

// Adds the numeric result to the plain error, so a client can tell the cases apart without reading
// the text.
std::string ExchangeErrorLine(const RequestId& id, const std::string& message, int result)
{
    json object = Object("ERROR", &id);
    object["message"] = message;
    object["result"] = result;
    return Line(object);
}

std::string ErrorLine(const std::string& message)
{
    return ErrorLine(RequestId(), message);
}

std::string DeviceLine(bool connected)
{
    json object = Object("DEVICE", nullptr);
    object["connected"] = connected;
    return Line(object);
}

// Without an identity the line ends after "connected": false and the release; the other members
// appear only for a connected device.
std::string InfoLine(const RequestId& id, const std::optional<Identity>& identity,
                     const std::string& release)
{
    json object = Object("DEVICE", &id);
    object["connected"] = identity.has_value();
    object["version"] = release;
    if (!identity)
    {
        return Line(object);
    }
    const Identity& d = *identity;
    // Port 3 gives "/dev/ttyACM3". With a negative port both members are sent as null, so a client
    // finds them whenever a device is connected.
    if (d.port >= 0)
    {
        object["port"] = d.port;
        object["path"] = "/dev/ttyACM" + std::to_string(d.port);
    }
    else
    {
        object["port"] = nullptr;
        object["path"] = nullptr;
    }
    object["serial"] = d.serial;
    // A bare char would be stored as a JSON number, so these two are made into strings of one
    // character.
    object["model"] = {{"chModel1", std::string(1, d.model1)},
                       {"chModel2", std::string(1, d.model2)},
                       {"chModel3", d.model3},
                       {"chModel4", d.model4},
                       {"nModel5", d.model5},
                       {"nModel6", d.model6}};
    object["hardware"] = {{"nHW1", d.hw1}, {"nHW2", d.hw2}, {"nHW3", d.hw3}};
    return Line(object);
}

// `id` is null for a reading that answers no request; Object then leaves the member out.
std::string ReadingLine(const Reading& reading, const RequestId* id)
{
    json object = Object("READING", id);
    object["fields"] = reading.fields;
    object["value"] = reading.value;
    object["t"] = reading.t;
    return Line(object);
}

std::string SettingLine(const std::vector<int>& values, int pid)
{
    json object = Object("SETTING", nullptr);
    object["values"] = values;
    object["pid"] = pid;
    return Line(object);
}

std::string RawLine(const RequestId& id, const std::vector<unsigned char>& reply, int result)
{
    json object = Object("RAW", &id);
    // An empty reply gives an empty "hex" string, and "result" is sent in either case.
    object["hex"] = Hex(reply.data(), reply.size());
    object["result"] = result;
    return Line(object);
}

} // namespace zelpd
