// Hex text of byte strings, the fixed messages and the identity answers.
#include <cctype>
#include <cstdio>

#include "zelpvdev/device.h"

namespace zelpvdev
{

// Puts the separating space in front of each byte but the first, so the text has none at either
// end: {0x12, 0x55} becomes "12 55", and no bytes give "".
std::string toHex(const Bytes& bytes)
{
    std::string text;
    // Holds the longest piece: a space, two digits and the terminating zero.
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i)
    {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
        text += buf;
    }
    return text;
}

// Reads digits in pairs. Separators may stand between bytes but not inside one, so "12:55" and
// "1255" give the same two bytes while "1 2" fails. Text without digits gives an empty byte
// string, not nullopt, so callers that need a length must check it.
std::optional<Bytes> parseHex(const std::string& text)
{
    Bytes out;
    // The first digit of the byte being read, or -1 between bytes.
    int high = -1;
    for (char c : text)
    {
        if (c == ' ' || c == ':' || c == '-' || c == '\t' || c == '\n' || c == ',')
        {
            if (high >= 0)
                return std::nullopt; // odd digit count inside a byte
            continue;
        }
        // The cast matters because the ctype functions are undefined for negative char values.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        int v = std::isdigit(static_cast<unsigned char>(c))
                    ? c - '0'
                    : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0)
            high = v;
        else
        {
            // For "2A", high is 2 and v is 10, which makes 2 * 16 + 10 = 42.
            out.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0)
        return std::nullopt;
    return out;
}

// classify() compares whole requests with these bytes, so a change here also changes what counts
// as an identity request.
Bytes identityRequest()
{
    return {0x12, 0x55, 0xAA, 0x00, 0x00};
}

// Past the fixed head each byte equals its own index, so a shifted or truncated copy is easy to
// spot. The head puts "TAV" at offsets 5 to 7, the place identityAnswer() alters.
Bytes defaultIdentityBlock()
{
    Bytes b(kIdentitySize);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i);
    const std::uint8_t head[] = {0x01, 0x02, 0x03, 0x04, 0x05, 'T',  'A',  'V',
                                 0x05, 0x11, 0x16, 0x00, 0x2A, 0x03, 0x01, 0x02};
    for (std::size_t i = 0; i < sizeof head; ++i)
        b[i] = head[i];
    return b;
}

Bytes defaultReadingReply()
{
    Bytes r(27, 0x00);
    r[0] = 0x14;
    for (int i = 1; i <= 5; ++i)
        r[i] = static_cast<std::uint8_t>(i);
    r[25] = 0x12;
    r[26] = 0x34;
    return r;
}

const char* toString(IdentityFault fault)
{
    switch (fault)
    {
    case IdentityFault::None:
        return "None";
    case IdentityFault::Silent:
        return "Silent";
    case IdentityFault::Short63:
        return "Short63";
    case IdentityFault::Long65:
        return "Long65";
    case IdentityFault::LowerCase:
        return "LowerCase";
    case IdentityFault::ShiftedEarly:
        return "ShiftedEarly";
    case IdentityFault::ShiftedLate:
        return "ShiftedLate";
    case IdentityFault::WrongSignature:
        return "WrongSignature";
    case IdentityFault::Garbage:
        return "Garbage";
    }
    // Reached only by a value outside the enumerators; without a default label, compilers can warn
    // when a new one is not handled.
    return "?";
}

const char* toString(RequestKind kind)
{
    switch (kind)
    {
    case RequestKind::Identity:
        return "identity";
    case RequestKind::Reading:
        return "reading";
    case RequestKind::Setting:
        return "setting";
    case RequestKind::DeviceControl:
        return "device-control";
    case RequestKind::Raw:
        return "raw";
    }
    return "?";
}

// Matches on exact length as well as content: a lone 0x14 is a reading request, but 0x14 followed
// by anything else is Raw.
RequestKind classify(const Bytes& request)
{
    if (request == identityRequest())
        return RequestKind::Identity;
    if (request.size() == 1 && request[0] == 0x14)
        return RequestKind::Reading;
    if (request.size() == 1 && request[0] == 0x43)
        return RequestKind::DeviceControl;
    if (request.size() == kSettingFrameSize && request[0] == 0x00)
        return RequestKind::Setting;
    return RequestKind::Raw;
}

// Works on a copy, so the stored block stays intact and the next answer can carry another fault.
Bytes identityAnswer(IdentityFault fault, const Bytes& block)
{
    Bytes b = block;
    // The signature faults write up to offset 8, so a shorter block is first padded to 9 bytes.
    // None and Silent don't index into it and leave its length alone.
    if (fault != IdentityFault::None && fault != IdentityFault::Silent && b.size() < 9)
        b.resize(9, 0x00);
    auto put = [&b](std::size_t at, const char* sig)
    {
        for (std::size_t i = 0; sig[i]; ++i)
            b[at + i] = static_cast<std::uint8_t>(sig[i]);
    };
    switch (fault)
    {
    case IdentityFault::None:
        break;
    case IdentityFault::Silent:
        b.clear();
        break;
    case IdentityFault::Short63:
        b.resize(kIdentitySize - 1, 0x00);
        break;
    case IdentityFault::Long65:
        // Brings the block to its nominal size first, so that the extra byte makes it exactly one
        // too long whatever length was configured.
        b.resize(kIdentitySize, 0x00);
        b.push_back(0xEE);
        break;
    case IdentityFault::LowerCase:
        put(5, "tav");
        break;
    case IdentityFault::ShiftedEarly:
        // Writes offsets 4 to 6; the blank at 7 then removes the V left from the regular position.
        put(4, "TAV");
        b[7] = 0x20;
        break;
    case IdentityFault::ShiftedLate:
        b[5] = 0x20;
        put(6, "TAV");
        break;
    case IdentityFault::WrongSignature:
        put(5, "TAX");
        break;
    case IdentityFault::Garbage:
    {
        b.assign(kIdentitySize, 0);
        // The fixed seed makes the garbage the same on every call, so a failing run can be
        // repeated.
        std::uint32_t x = 0x2545F491u;
        for (auto& byte : b)
        {
            x = x * 1103515245u + 12345u;
            byte = static_cast<std::uint8_t>(x >> 23);
        }
        // Keeps the noise from ever starting a signature at the regular offset.
        if (b[5] == 'T')
            b[5] = 0x99;
        break;
    }
    }
    return b;
}

std::size_t Log::receivedBytes() const
{
    std::size_t n = 0;
    for (const auto& r : received)
        n += r.data.size();
    return n;
}

std::size_t Log::sentBytes() const
{
    std::size_t n = 0;
    for (const auto& r : sent)
        n += r.data.size();
    return n;
}

Bytes Log::receivedConcat() const
{
    Bytes all;
    for (const auto& r : received)
        all.insert(all.end(), r.data.begin(), r.data.end());
    return all;
}

} // namespace zelpvdev
