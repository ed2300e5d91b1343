// Several of our devices on one machine: the serial filter keeps one device,
// leaves the others exactly as rejected candidates are left, and the search
// status names the serial numbers it saw.
#include "port_fixture.h"
#include "two_devices.h"

#include <zelp.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>

namespace devtest
{
namespace
{

using e2e::IdentityWith;
using e2e::kSerialA;
using e2e::kSerialB;
const Bytes kIdentityB = e2e::IdentityB();

std::string LockFilePath(int node)
{
    return "/run/lock/LCK..ttyACM" + std::to_string(node);
}

bool Exists(const std::string& path)
{
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Every test starts and ends without a serial filter and without lock files.
class Selection : public PortTest
{
  protected:
    void SetUp() override
    {
        PortTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(ZELPSetSerialFilter(nullptr));
    }
    void TearDown() override
    {
        PortTest::TearDown();
        ZELPSetSerialFilter(nullptr);
        // Only the private lock folder of zelp-ns, never the machine's.
        for (int node = 0; node < 8 && zelpvdev::privateDevAvailable(); ++node)
            unlink(LockFilePath(node).c_str());
    }

    zelpvdev::VirtualPort& PlugWith(int node, const Bytes& identity)
    {
        auto& port = Plug(node);
        port.device().setIdentity(identity);
        return port;
    }
};

// --- which texts the filter takes ---------------------------------------------

struct FilterCase
{
    const char* name;
    const char* text;
    bool accepted;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << c.name;
}

class FilterTexts : public Selection, public ::testing::WithParamInterface<FilterCase>
{
};

// Set over a filter for another device: an accepted text is the filter in
// force, a refused one leaves that filter, and NULL or "" clear it.  The
// device on node 0 (serial A) shows which filter holds.
TEST_P(FilterTexts, AreTakenOrRefusedAndARefusedTextLeavesTheFilter)
{
    const FilterCase& c = GetParam();
    auto& port = Plug(0);
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));
    EXPECT_EQ(ZELPSetSerialFilter(c.text), c.accepted);
    const bool clears = c.accepted && (c.text == nullptr || c.text[0] == '\0');
    const bool keepsA = clears || (c.accepted && std::strcmp(c.text, kSerialA) == 0);
    EXPECT_EQ(DoFindDevice(0), keepsA ? 1 : 0);
    EXPECT_EQ(port.device().requestCount(zelpvdev::RequestKind::Identity), 1u);
}

const bool kSignedChar = CHAR_MIN < 0;

INSTANTIATE_TEST_SUITE_P(
    Texts, FilterTexts,
    ::testing::Values(
        FilterCase{"NullClears", nullptr, true}, FilterCase{"EmptyClears", "", true},
        FilterCase{"TheDevicesOwn", kSerialA, true},
        FilterCase{"AnotherDevicesLeavesThisOne", "TAV0102-030004", true},
        FilterCase{"LargestNumbersEverywhere", "TAV127127-25565535", true},
        // Model bytes 101 and 23 give the same text as 10 and 123.
        FilterCase{"OneTextOfTwoBlocks", "TAV10123-220042", true},
        FilterCase{"ANegativeModelByteWhereCharIsSigned", "TAV-5617-220042", kSignedChar},
        FilterCase{"AModelByteAbove127WhereCharIsUnsigned", "TAV20017-220042", !kSignedChar},
        FilterCase{"LowerCase", "tav0517-220042", false},
        FilterCase{"ATrailingNewline", "TAV0517-220042\n", false},
        FilterCase{"ALeadingSpace", " TAV0517-220042", false},
        FilterCase{"TheTextWithoutADevice", "T", false},
        FilterCase{"ANumberNotPadded", "TAV517-220042", false},
        FilterCase{"ANumberPaddedBeyondItsWidth", "TAV00517-220042", false},
        FilterCase{"ANumberOutOfRange", "TAV0517-0065536", false},
        FilterCase{"NoHyphen", "TAV0517220042", false},
        FilterCase{"AUsbSerialString", "0001", false},
        FilterCase{"LongerThanAnyText", "TAV0517-220042TAV0517-220042TAV0517", false}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// --- another device is a rejected candidate -------------------------------------

TEST_F(Selection, AnotherDeviceGetsTheIdentityRequestOnlyAndIsLeftAsFound)
{
    auto& a = Plug(0, zelpvdev::LineStart::AcmDefault);
    auto& b = PlugWith(1, kIdentityB);
    const termios before = a.lineSettings();
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));

    ASSERT_EQ(FindDevice(-1), 1);
    EXPECT_TRUE(DeviceCheckPath(const_cast<char*>("/dev/ttyACM1")));
    EXPECT_STREQ(ZELPGetSerialNumber(), kSerialB);
    EXPECT_EQ(b.device().requestCount(zelpvdev::RequestKind::Identity), 1u);

    // A: the identity request and nothing else, its line back as found, no
    // descriptor, lock or lock file of ours left on it.
    const auto requests = a.device().requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], zelpvdev::identityRequest());
    EXPECT_TRUE(SameLine(a.lineSettings(), before)) << "its settings were not restored";
    EXPECT_EQ(FdsReferringTo(a.slavePath()), 0);
    EXPECT_FALSE(Exists(LockFilePath(0)));
    EXPECT_TRUE(Exists(LockFilePath(1)));
    const int fd = open(a.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the rejected device is still locked";
    close(fd);
}

// The identity calls tell a connected device by its signature: the answer of
// a device that was not kept must not stay behind in the identity block.
TEST_F(Selection, TheIdentityOfADeviceNotKeptIsNotLeftBehind)
{
    Plug(0);
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));
    ASSERT_EQ(DoFindDevice(0), 0);
    MODEL_INFORMATION model;
    ASSERT_EQ(ZELPGetDeviceInformation(&model), 1);
    EXPECT_EQ(model.chModel1, 0);
    EXPECT_EQ(model.chModel2, 0);
    EXPECT_STREQ(ZELPGetSerialNumber(), "T");
}

// --- the search status ------------------------------------------------------------

// Five other devices and a silent node: the status names another serial
// number (before the silent node), the details the first four devices.
TEST_F(Selection, TheStatusNamesTheSerialNumbersOfOtherDevices)
{
    const char* const serials[] = {"TAV0100-000000", "TAV0101-000000", "TAV0102-000000",
                                   "TAV0103-000000", "TAV0104-000000"};
    for (int node = 0; node < 5; ++node)
        PlugWith(node, IdentityWith(1, node, 0, 0));
    Plug(5).device().setForeign(true);
    ASSERT_TRUE(ZELPSetSerialFilter("TAV0909-090009"));
    ASSERT_EQ(FindDevice(-1), 0);

    ZELP_SEARCH_DETAILS details{};
    details.nSize = sizeof(details);
    ASSERT_EQ(ZELPGetSearchDetails(&details), 1);
    EXPECT_EQ(details.nSize, ZELP_SEARCH_DETAILS_SIZE_2);
    EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_OTHER_SERIAL);
    EXPECT_EQ(details.Status.nPort, 0);
    EXPECT_EQ(details.Status.nNodes, 6);
    EXPECT_EQ(details.Status.nSilent, 1);
    EXPECT_EQ(details.Status.nWrongAnswer, 0);
    EXPECT_EQ(details.nOtherSerial, 5);
    for (int i = 0; i < ZELP_SEARCH_SERIALS; ++i)
    {
        EXPECT_EQ(details.nOtherSerialPorts[i], i);
        EXPECT_STREQ(details.szOtherSerials[i], serials[i]);
    }
    ZELP_SEARCH_STATUS status{};
    ASSERT_EQ(ZELPGetSearchStatus(&status), 1);
    EXPECT_EQ(status.nResult, ZELP_SEARCH_OTHER_SERIAL);

    // Without the filter the same pass finds the first device.
    ASSERT_TRUE(ZELPSetSerialFilter(nullptr));
    ASSERT_EQ(FindDevice(-1), 1);
    ASSERT_EQ(ZELPGetSearchDetails(&details), 1);
    EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_FOUND);
    EXPECT_EQ(details.nOtherSerial, 0);
    EXPECT_EQ(details.nOtherSerialPorts[0], -1);
    EXPECT_STREQ(details.szOtherSerials[0], "");
}

// Records of the first size keep working; a size between the two versions
// gets the first version whole (no serial number cut short); a larger
// record gets the second version and nothing beyond it.
TEST_F(Selection, EachRecordSizeGetsTheWholeVersionsItHasRoomFor)
{
    PlugWith(0, kIdentityB);
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialA));
    ASSERT_EQ(FindDevice(-1), 0);

    struct
    {
        const char* name;
        int size;
        int filled;
    } const cases[] = {
        {"first version", ZELP_SEARCH_DETAILS_SIZE_1, ZELP_SEARCH_DETAILS_SIZE_1},
        {"between the versions", ZELP_SEARCH_DETAILS_SIZE_1 + 40, ZELP_SEARCH_DETAILS_SIZE_1},
        {"second version", ZELP_SEARCH_DETAILS_SIZE_2, ZELP_SEARCH_DETAILS_SIZE_2},
        {"a later, larger record", ZELP_SEARCH_DETAILS_SIZE_2 + 64, ZELP_SEARCH_DETAILS_SIZE_2},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        alignas(ZELP_SEARCH_DETAILS) unsigned char bytes[ZELP_SEARCH_DETAILS_SIZE_2 + 64];
        std::memset(bytes, 0xA5, sizeof(bytes));
        ZELP_SEARCH_DETAILS details;
        details.nSize = c.size;
        std::memcpy(bytes, &details.nSize, sizeof(details.nSize));
        ASSERT_EQ(ZELPGetSearchDetails(reinterpret_cast<ZELP_SEARCH_DETAILS*>(bytes)), 1);
        std::memcpy(&details, bytes, sizeof(details));
        EXPECT_EQ(details.nSize, c.filled);
        EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_OTHER_SERIAL);
        for (std::size_t i = static_cast<std::size_t>(c.filled); i < sizeof(bytes); ++i)
            ASSERT_EQ(bytes[i], 0xA5) << "byte " << i << " written";
        if (c.filled == ZELP_SEARCH_DETAILS_SIZE_2)
        {
            EXPECT_EQ(details.nOtherSerial, 1);
            EXPECT_STREQ(details.szOtherSerials[0], kSerialB);
        }
    }
}

} // namespace
} // namespace devtest
