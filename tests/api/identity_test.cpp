// Identity queries on a connected virtual device: the records and the
// serial-number text decoded from the identity block the device answered.
#include "connected_fixture.h"
#include "e2e_support.h"

#include <climits>
#include <map>

namespace
{

using e2e::ConnectedDevice;
using zelpvdev::Bytes;

// One parameter of the suite. Configure reads only the overrides, the test body only the expected
// text and records, so each case states both ends of the decoding.
struct IdentityCase
{
    // Becomes the last part of the test's name through the generator given to
    // INSTANTIATE_TEST_SUITE_P, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::map<std::size_t, std::uint8_t> bytes; // changes to the default block
    const char* serial;                        // as printed on this target
    // Filled in field order, which is not the order of the bytes: the fifth number, nModel5, comes
    // from bytes 11 and 12 and the sixth, nModel6, from byte 10.
    MODEL_INFORMATION model;
    // The bytes are rotated too: 13, 14, 15 = 03 01 02 give nHW3 = 3, nHW1 = 1 and nHW2 = 2.
    HW_INFORMATION hw;
};

// Byte 0xC8 of the serial number reads as 200 where plain char is unsigned
// (ARM, RISC-V) and as -56 where it is signed (x86).
constexpr const char* kSerialC8 = CHAR_MIN < 0 ? "TAV-5617-220042" : "TAV20017-220042";

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the object's raw bytes.
void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

class Identity : public ConnectedDevice, public ::testing::WithParamInterface<IdentityCase>
{
  protected:
    void Configure(zelpvdev::Device& device) override
    {
        Bytes block = zelpvdev::defaultIdentityBlock();
        // Overwrites single bytes and leaves the rest of the default block as it is; the cases
        // below use indexes 8 to 15 only.
        for (const auto& [index, value] : GetParam().bytes)
        {
            block[index] = value;
        }
        device.setIdentity(block);
    }
};

// Bytes 11 and 12 are read high byte first: 12 34 gives 0x1234 = 4660. The text puts nModel6
// before nModel5, hence "TAV0517-224660". Its field widths are minimums, so 65535 prints all five
// digits after the 22.
TEST_P(Identity, RecordsAndSerialNumberComeFromTheBlock)
{
    const IdentityCase& c = GetParam();

    MODEL_INFORMATION model;
    // No expected value consists of 0x5A bytes, so a field that the call leaves unset fails its
    // comparison.
    std::memset(&model, 0x5A, sizeof(model));
    EXPECT_EQ(ZELPGetDeviceInformation(&model), 1);
    EXPECT_EQ(model.chModel1, c.model.chModel1);
    EXPECT_EQ(model.chModel2, c.model.chModel2);
    EXPECT_EQ(model.chModel3, c.model.chModel3);
    EXPECT_EQ(model.chModel4, c.model.chModel4);
    EXPECT_EQ(model.nModel5, c.model.nModel5);
    EXPECT_EQ(model.nModel6, c.model.nModel6);

    HW_INFORMATION hw;
    std::memset(&hw, 0x5A, sizeof(hw));
    EXPECT_EQ(ZELPGetHWInformation(&hw), 1);
    EXPECT_EQ(hw.nHW1, c.hw.nHW1);
    EXPECT_EQ(hw.nHW2, c.hw.nHW2);
    EXPECT_EQ(hw.nHW3, c.hw.nHW3);

    const char* serial = ZELPGetSerialNumber();
    ASSERT_NE(serial, nullptr);
    EXPECT_STREQ(serial, c.serial);
    // EXPECT_EQ on two char pointers compares the addresses, not the text.
    EXPECT_EQ(ZELPGetSerialNumber(), serial) << "every call returns the same buffer";

    EXPECT_EQ(ZELPGetDeviceInformation(nullptr), 0);
    EXPECT_EQ(ZELPGetHWInformation(nullptr), 0);
    // Checked last, so that the count covers every query above, the ones with a null pointer
    // included.
    EXPECT_EQ(device().receivedBytes(), 0u) << "the queries send nothing to the device";
}

// The default block has bytes 8..15 = 05 11 16 00 2A 03 01 02.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Identity,
    ::testing::Values(
        IdentityCase{"DefaultBlock", {}, "TAV0517-220042", {'A', 'V', 5, 17, 42, 22}, {1, 2, 3}},
        IdentityCase{"Byte8_0xC8",
                     {{8, 0xC8}},
                     kSerialC8,
                     {'A', 'V', static_cast<char>(0xC8), 17, 42, 22},
                     {1, 2, 3}},
        IdentityCase{"Bytes11_12_FFFF",
                     {{11, 0xFF}, {12, 0xFF}},
                     "TAV0517-2265535",
                     {'A', 'V', 5, 17, 65535, 22},
                     {1, 2, 3}},
        IdentityCase{"Bytes11_12_BigEndian",
                     {{11, 0x12}, {12, 0x34}},
                     "TAV0517-224660",
                     {'A', 'V', 5, 17, 0x1234, 22},
                     {1, 2, 3}},
        IdentityCase{
            "Byte10_123", {{10, 123}}, "TAV0517-1230042", {'A', 'V', 5, 17, 42, 123}, {1, 2, 3}},
        IdentityCase{"ZeroNumbersAndHardware",
                     {{8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}, {14, 0}, {15, 0}},
                     "TAV0000-000000",
                     {'A', 'V', 0, 0, 0, 0},
                     {0, 0, 0}},
        IdentityCase{"HardwareBytes13_14_15",
                     {{13, 0x03}, {14, 0xFE}, {15, 0x80}},
                     "TAV0517-220042",
                     {'A', 'V', 5, 17, 42, 22},
                     {0xFE, 0x80, 3}}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return info.param.name; });

// After the connection has ended the block is zero: the records are zero and
// the text is the single letter T.
using IdentityAfterFree = ConnectedDevice;

TEST_F(IdentityAfterFree, QueriesReportTheZeroBlock)
{
    // Fills the text buffer while the device is connected, so the "T" at the end shows that the
    // text is made anew after ZELPFree.
    EXPECT_STREQ(ZELPGetSerialNumber(), "TAV0517-220042");
    ZELPFree();
    MODEL_INFORMATION model;
    std::memset(&model, 0x5A, sizeof(model));
    EXPECT_EQ(ZELPGetDeviceInformation(&model), 1);
    EXPECT_EQ(model.chModel1, 0);
    EXPECT_EQ(model.chModel2, 0);
    EXPECT_EQ(model.chModel3, 0);
    EXPECT_EQ(model.chModel4, 0);
    EXPECT_EQ(model.nModel5, 0);
    EXPECT_EQ(model.nModel6, 0);
    HW_INFORMATION hw;
    std::memset(&hw, 0x5A, sizeof(hw));
    EXPECT_EQ(ZELPGetHWInformation(&hw), 1);
    EXPECT_EQ(hw.nHW1, 0);
    EXPECT_EQ(hw.nHW2, 0);
    EXPECT_EQ(hw.nHW3, 0);
    // Numbers that are zero still print as digits, as in "TAV0000-000000". Here the letters are
    // zero too, and a zero byte ends a C string.
    EXPECT_STREQ(ZELPGetSerialNumber(), "T");
}

} // namespace
