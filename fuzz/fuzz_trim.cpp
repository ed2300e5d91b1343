// StringTrimRight, StringTrimLeft and StringTrim against a plain model of
// each: white space is what isspace() says of the byte as an unsigned value;
// the text ends at its first NUL.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Utils.h"

namespace
{
bool IsWhite(char ch)
{
    return isspace(static_cast<unsigned char>(ch)) != 0;
}

std::string TrimRight(std::string text)
{
    while (!text.empty() && IsWhite(text.back()))
    {
        text.pop_back();
    }
    return text;
}

std::string TrimLeft(const std::string& text)
{
    size_t first = 0;
    while (first < text.size() && IsWhite(text[first]))
    {
        ++first;
    }
    return text.substr(first);
}

void Expect(void (*trim)(char*), const char* name, const std::string& input,
            const std::string& expected)
{
    // An exact-size buffer, so that ASan sees any byte touched past the NUL.
    std::vector<char> buffer(input.begin(), input.end());
    buffer.push_back('\0');
    trim(buffer.data());
    if (strcmp(buffer.data(), expected.c_str()) != 0)
    {
        fprintf(stderr, "%s: got \"%s\", expected \"%s\"\n", name, buffer.data(), expected.c_str());
        abort();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text = raw.substr(0, raw.find('\0'));
    Expect(StringTrimRight, "StringTrimRight", text, TrimRight(text));
    Expect(StringTrimLeft, "StringTrimLeft", text, TrimLeft(text));
    Expect(StringTrim, "StringTrim", text, TrimLeft(TrimRight(text)));
    return 0;
}
