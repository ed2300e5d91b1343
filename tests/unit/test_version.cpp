// Version packing and the exported version query.
#include "main.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace
{

struct VersionCase
{
    const char* text;
    int expected;
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << (c.text != nullptr ? ::testing::PrintToString(std::string(c.text)) : "null");
}

class ConvertVersionTable : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P(ConvertVersionTable, PacksFourFields)
{
    EXPECT_EQ(ConvertVersion(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertVersionTable,
    ::testing::Values(VersionCase{nullptr, 0}, VersionCase{"1.0.1.1", 16777473},
                      VersionCase{"2.3.4.5", 0x02030405},
                      // Fields are not masked: 256 << 16 lands on the first field's bit.
                      VersionCase{"1.256.0.0", 0x01000000},
                      // A negative field sets every higher bit.
                      VersionCase{"1.0.0.-1", -1}, VersionCase{"255.255.255.255", -1},
                      VersionCase{"128.0.0.0", INT_MIN}, VersionCase{"0.0.0.0", 0},
                      // Fields that do not parse count as 0.
                      VersionCase{"", 0}, VersionCase{"garbage", 0}, VersionCase{"7", 0x07000000},
                      VersionCase{"1.2", 0x01020000}, VersionCase{"1.2.x.4", 0x01020000},
                      VersionCase{"3.4.5.6 trailing", 0x03040506}));

TEST(ConvertVersion, UnmaskedFieldsCollide)
{
    EXPECT_EQ(ConvertVersion("1.256.0.0"), ConvertVersion("1.0.0.0"));
}

TEST(ZELPGetVersion, ReturnsThePackedLibraryVersion)
{
    EXPECT_EQ(ZELPGetVersion(), 16777473);
    EXPECT_EQ(ZELPGetVersion(), 0x01000101);
    EXPECT_EQ(ZELPGetVersion(), ZELP_VERSION);
}

} // namespace
