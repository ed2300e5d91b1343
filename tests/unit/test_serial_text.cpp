// The serial-number text, formatted by hand, against snprintf's own result
// for every value of every identity byte it is made of.
#include "Protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// The bytes snprintf writes for the model fields, terminator included (a
// zero character field is written as a zero byte and formatting goes on).
std::string Reference(const MODEL_INFORMATION& info)
{
    char text[SERIAL_NUMBER_SIZE];
    const int n = snprintf(text, sizeof(text), "T%c%c%02d%02d-%02d%04d", info.chModel1,
                           info.chModel2, info.chModel3, info.chModel4, info.nModel6, info.nModel5);
    return std::string(text, static_cast<std::size_t>(n) + 1);
}

// The same number of bytes from FormatSerialNumber, into a buffer that
// starts out filled with 0x7F.
std::string ByHand(const MODEL_INFORMATION& info, std::size_t size)
{
    char text[SERIAL_NUMBER_SIZE];
    std::memset(text, 0x7F, sizeof(text));
    FormatSerialNumber(info, text);
    return std::string(text, size);
}

MODEL_INFORMATION Decoded(const unsigned char* block)
{
    MODEL_INFORMATION info;
    DecodeModelInfo(block, &info);
    return info;
}

TEST(SerialText, MatchesSnprintfForEveryByteOfEveryField)
{
    // Bytes 6 to 10 one at a time over all values, the others as a device
    // sends them.
    for (int position = 6; position <= 10; ++position)
    {
        for (int value = 0; value < 256; ++value)
        {
            unsigned char block[DEVICE_HWINFO_SIZE] = {};
            const unsigned char device[] = {'A', 'V', 0x05, 0x11, 0x16, 0x00, 0x2A};
            std::memcpy(block + 6, device, sizeof(device));
            block[position] = static_cast<unsigned char>(value);
            const MODEL_INFORMATION info = Decoded(block);
            const std::string expected = Reference(info);
            ASSERT_EQ(ByHand(info, expected.size()), expected)
                << "byte " << position << " = " << value;
        }
    }
    // Bytes 11 and 12 together: every 16-bit value of nModel5.
    for (int value = 0; value < 65536; ++value)
    {
        unsigned char block[DEVICE_HWINFO_SIZE] = {};
        block[11] = static_cast<unsigned char>(value >> 8);
        block[12] = static_cast<unsigned char>(value);
        const MODEL_INFORMATION info = Decoded(block);
        const std::string expected = Reference(info);
        ASSERT_EQ(ByHand(info, expected.size()), expected) << "nModel5 = " << value;
    }
}

TEST(SerialText, KnownTexts)
{
    const unsigned char device[DEVICE_HWINFO_SIZE] = {0, 0, 0, 0, 0, 'T', 'A', 'V',
                                                      0x05, 0x11, 0x16, 0x00, 0x2A};
    char text[SERIAL_NUMBER_SIZE];
    FormatSerialNumber(Decoded(device), text);
    EXPECT_STREQ(text, "TAV0517-220042");
    const unsigned char zero[DEVICE_HWINFO_SIZE] = {};
    FormatSerialNumber(Decoded(zero), text);
    EXPECT_STREQ(text, "T");
}

} // namespace
