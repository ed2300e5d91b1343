// Bytes in hex, in and out, and JSON strings, for the zelp tool.
#include "cli.h"

namespace zelpcli
{

namespace
{

// Gives 0 to 15, or -1 for any other character, which ParseHexArgument uses as its validity test.
int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

// One argument of `raw`: "12", "A", "0x12", "1255aa", "12:55:aa", "12-55".
// Returns false and names the bad piece in `bad` on malformed input.
bool ParseHexArgument(const std::string& text, std::vector<unsigned char>* bytes, std::string* bad)
{
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text)
    {
        // Two separators in a row leave an empty piece, which is refused below: "12::55" is an
        // error, not two bytes.
        if (c == ':' || c == '-' || c == ' ' || c == ',')
        {
            pieces.push_back(piece);
            piece.clear();
        }
        else
        {
            piece += c;
        }
    }
    // The last piece has no separator after it. An empty argument also ends up as one empty piece
    // here and is refused.
    pieces.push_back(piece);
    for (std::string& p : pieces)
    {
        std::string digits = p;
        if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        {
            digits = digits.substr(2);
        }
        // One digit is a whole byte, but longer runs must be even: "125" could be split in two
        // ways.
        bool ok = !digits.empty() && (digits.size() <= 2 || digits.size() % 2 == 0);
        for (char c : digits)
        {
            ok = ok && HexDigit(c) >= 0;
        }
        if (!ok)
        {
            *bad = p;
            // Bytes of the pieces before the bad one have already been appended and stay in
            // *bytes.
            return false;
        }
        if (digits.size() == 1)
        {
            digits.insert(digits.begin(), '0');
        }
        for (std::size_t i = 0; i < digits.size(); i += 2)
        {
            // Takes two digits at a time: "1255aa" appends 0x12, 0x55 and 0xAA.
            bytes->push_back(
                static_cast<unsigned char>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
        }
    }
    return true;
}

std::string Hex(const unsigned char* bytes, std::size_t count)
{
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char piece[4];
    for (std::size_t i = 0; i < count; ++i)
    {
        std::snprintf(piece, sizeof piece, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += piece;
    }
    return text;
}

std::string JsonString(const char* text)
{
    std::string out = "\"";
    for (const char* p = text; *p != '\0'; ++p)
    {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
        {
            out += '\\';
            out += static_cast<char>(c);
        }
        else if (c < 0x20 || c >= 0x7F)
        {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool FlushOutput()
{
    // The flush reports only its own failure; ferror also remembers an earlier write that failed,
    // for example on a full disk.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

} // namespace zelpcli
