// ConvertVersion on arbitrary text: never crashes, and text of four small
// dotted numbers packs to their bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "main.h"

// Passes the input to ConvertVersion and, when it is a strict four-number version, compares the
// result with its own packing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const int packed = ConvertVersion(text.c_str());

    unsigned fields[4];
    char tail;
    // A result of 4 means nothing followed the last number, as %c would make it 5. The character
    // test rejects signs and spaces that %u accepts.
    if (sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &fields[0], &fields[1], &fields[2], &fields[3],
               &tail) == 4 &&
        fields[0] < 128 && fields[1] < 256 && fields[2] < 256 && fields[3] < 256 &&
        text.find_first_not_of("0123456789.") == std::string::npos && text[0] != '.')
    {
        const int expected =
            static_cast<int>(fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | fields[3]);
        if (packed != expected)
        {
            fprintf(stderr, "ConvertVersion(\"%s\") = %d, expected %d\n", text.c_str(), packed,
                    expected);
            abort();
        }
    }
    return 0;
}
