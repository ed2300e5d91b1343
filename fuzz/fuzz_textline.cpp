// ReadTextLine over arbitrary bytes against a plain model of the line
// scanner.  The first input byte picks the line buffer size (1 to 256).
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
bool IsWhite(unsigned char ch)
{
    return isspace(ch) != 0;
}

// Lines with content, each cut to lineSize - 1 bytes and trimmed on the right.
std::vector<std::string> ModelLines(const std::vector<unsigned char>& text, size_t lineSize)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = pos;
        bool content = false;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
        {
            content = content || !IsWhite(text[end]);
            ++end;
        }
        if (content)
        {
            std::string line(text.begin() + static_cast<std::ptrdiff_t>(pos),
                             text.begin() + static_cast<std::ptrdiff_t>(end));
            line = line.substr(0, lineSize - 1);
            // The stored part ends at its first NUL byte, as a C string.
            line = line.substr(0, line.find('\0'));
            while (!line.empty() && IsWhite(static_cast<unsigned char>(line.back())))
            {
                line.pop_back();
            }
            lines.push_back(line);
        }
        pos = end + 1;
    }
    return lines;
}

void Fail(const char* what, size_t index)
{
    fprintf(stderr, "ReadTextLine: %s (line %zu)\n", what, index);
    abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
    {
        return 0;
    }
    const size_t lineSize = static_cast<size_t>(data[0]) + 1;
    // Exact-size buffers, so ASan sees any access past their ends.
    std::vector<unsigned char> text(data + 1, data + size);
    std::vector<unsigned char> storage(text);
    unsigned char* cursor = storage.data();
    unsigned char* const end = storage.data() + storage.size();
    std::vector<char> line(lineSize);

    const std::vector<std::string> expected = ModelLines(text, lineSize);
    size_t index = 0;
    while (ReadTextLine(cursor, end, line.data(), line.size()))
    {
        if (index >= expected.size())
        {
            Fail("more lines than the text holds", index);
        }
        if (memchr(line.data(), '\0', line.size()) == nullptr)
        {
            Fail("line not terminated inside its buffer", index);
        }
        if (expected[index] != line.data())
        {
            Fail("line differs from the text", index);
        }
        if (cursor < storage.data() || cursor > end)
        {
            Fail("cursor outside the text", index);
        }
        ++index;
    }
    if (index != expected.size())
    {
        Fail("fewer lines than the text holds", index);
    }
    if (cursor != end)
    {
        Fail("cursor not at the end after the last line", index);
    }
    for (char ch : line)
    {
        if (ch != '\0')
        {
            Fail("line buffer not all zero after the false result", index);
        }
    }
    return 0;
}
