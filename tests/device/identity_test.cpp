// The identity exchange: which answers make a node the device, and what the
// identity block holds after each of them (only a node that is kept fills it).
#include "port_fixture.h"

namespace devtest
{
namespace
{

using zelpvdev::IdentityFault;
using zelpvdev::ReplyShape;

Bytes Block()
{
    return Bytes(g_DeviceHWInfo, g_DeviceHWInfo + DEVICE_HWINFO_SIZE);
}

// The block after an exchange that read `bytes`: those bytes, the rest zero.
Bytes Filled(const Bytes& bytes)
{
    Bytes b(DEVICE_HWINFO_SIZE, 0);
    std::copy(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), b.size()),
              b.begin());
    return b;
}

struct IdentityCase
{
    const char* name;
    IdentityFault fault;
    ReplyShape shape;
    bool accepted;
};

void PrintTo(const IdentityCase& c, std::ostream* os)
{
    *os << c.name;
}

class IdentityExchange : public PortTest, public ::testing::WithParamInterface<IdentityCase>
{
};

TEST_P(IdentityExchange, AcceptOrRejectAndBlockContents)
{
    const IdentityCase& c = GetParam();
    auto& port = Plug(0);
    port.device().setIdentityFault(c.fault);
    port.device().setReplyShape(c.shape);
    const Bytes answer = zelpvdev::identityAnswer(c.fault, port.device().identity());
    const Bytes earlier(DEVICE_HWINFO_SIZE, 0xCC);
    std::copy(earlier.begin(), earlier.end(), g_DeviceHWInfo); // left from an earlier exchange
    const int fdsBefore = OpenFdCount();

    EXPECT_EQ(DoFindDevice(0), c.accepted ? 1 : 0);

    // A kept node's first 64 bytes; a rejected answer is never taken for
    // the identity, so the block is as it was.
    EXPECT_EQ(Block(), c.accepted ? Filled(answer) : earlier);
    EXPECT_EQ(port.device().requests(), std::vector<Bytes>{zelpvdev::identityRequest()});
    if (c.accepted)
    {
        EXPECT_NE(g_hDevice.load(), -1);
        EXPECT_STREQ(g_szDevicePath, "/dev/ttyACM0");
        EXPECT_EQ(OpenFdCount(), fdsBefore + 1);
    }
    else
    {
        EXPECT_EQ(g_hDevice.load(), -1);
        EXPECT_FALSE(DeviceIsConnected());
        EXPECT_STREQ(g_szDevicePath, "");
        EXPECT_EQ(OpenFdCount(), fdsBefore);
        EXPECT_EQ(FdsReferringTo(port.slavePath()), 0);
    }
}

const ReplyShape kAtOnce{};
const ReplyShape kSplit40{0ms, 40, 250ms};
const ReplyShape kLate{600ms, 0, {}};

INSTANTIATE_TEST_SUITE_P(
    Table, IdentityExchange,
    ::testing::Values(
        IdentityCase{"Valid", IdentityFault::None, kAtOnce, true},
        IdentityCase{"Long65FirstSixtyFourJudged", IdentityFault::Long65, kAtOnce, true},
        IdentityCase{"Short63", IdentityFault::Short63, kAtOnce, false},
        IdentityCase{"Split40Then24", IdentityFault::None, kSplit40, false},
        IdentityCase{"LowerCase", IdentityFault::LowerCase, kAtOnce, false},
        IdentityCase{"ShiftedEarly", IdentityFault::ShiftedEarly, kAtOnce, false},
        IdentityCase{"ShiftedLate", IdentityFault::ShiftedLate, kAtOnce, false},
        IdentityCase{"WrongSignature", IdentityFault::WrongSignature, kAtOnce, false},
        IdentityCase{"Garbage", IdentityFault::Garbage, kAtOnce, false},
        IdentityCase{"Silent", IdentityFault::Silent, kAtOnce, false},
        IdentityCase{"LaterThan300ms", IdentityFault::None, kLate, false}),
    [](const ::testing::TestParamInfo<IdentityCase>& i) { return std::string(i.param.name); });

class Identity : public PortTest
{
};

TEST_F(Identity, OnlyTheSignatureMatters)
{
    auto& port = Plug(0);
    Bytes block(64, 0xFF);
    block[5] = 'T';
    block[6] = 'A';
    block[7] = 'V';
    port.device().setIdentity(block);
    EXPECT_EQ(DoFindDevice(0), 1);
    EXPECT_EQ(Block(), block);
}

TEST_F(Identity, SurplusOfALongAnswerStaysQueued)
{
    auto& port = Plug(0);
    port.device().setIdentityFault(IdentityFault::Long65);
    ASSERT_EQ(DoFindDevice(0), 1);
    unsigned char buf[8];
    EXPECT_EQ(ReadData(buf, 8, 1000), 1);
    EXPECT_EQ(buf[0], 0xEE);
}

TEST_F(Identity, FailedWriteLeavesTheBlockZero)
{
    auto& port = Connect();
    EXPECT_EQ(Block(), port.device().identity());
    FillPort(port.device());
    if (HasFatalFailure())
        return;
    EXPECT_EQ(ReadDeviceHWInfo(), 0);
    EXPECT_EQ(Block(), Bytes(64, 0));
}

TEST_F(Identity, IsTargetDeviceIsTheExchangeItself)
{
    auto& port = Connect();
    EXPECT_NE(IsTargetDevice(), 0);
    port.device().setIdentityFault(IdentityFault::LowerCase);
    EXPECT_EQ(IsTargetDevice(), 0);
    EXPECT_EQ(port.device().requestCount(zelpvdev::RequestKind::Identity), 2u);
}

// The records decode the block, also a rejected one that stayed in it.
TEST_F(Identity, RecordsDecodeTheBlock)
{
    auto& port = Plug(0);
    Bytes block = zelpvdev::defaultIdentityBlock();
    block[8] = 0xC8;
    block[9] = 0x39;
    block[10] = 0xFE;
    block[11] = 0x12;
    block[12] = 0x34;
    block[13] = 0xD3;
    block[14] = 0xE1;
    block[15] = 0xF2;
    port.device().setIdentity(block);
    ASSERT_EQ(DoFindDevice(0), 1);

    MODEL_INFORMATION m{};
    GetModelInfo(&m);
    EXPECT_EQ(m.chModel1, 'A');
    EXPECT_EQ(m.chModel2, 'V');
    EXPECT_EQ(m.chModel3, static_cast<char>(0xC8)); // -56 or 200 with the platform's char
    EXPECT_EQ(m.chModel4, static_cast<char>(0x39));
    EXPECT_EQ(m.nModel5, 0x1234);
    EXPECT_EQ(m.nModel6, 0xFE);
    HW_INFORMATION h{};
    GetHWInfo(&h);
    EXPECT_EQ(h.nHW1, 0xE1);
    EXPECT_EQ(h.nHW2, 0xF2);
    EXPECT_EQ(h.nHW3, 0xD3);
    DeviceClose();

    block[7] = 'X';
    block[11] = 0xFF;
    block[12] = 0xFF;
    port.device().setIdentity(block);
    EXPECT_EQ(DoFindDevice(0), 0);
    // The rejected answer is not read back as an identity: the block keeps
    // the kept node's.
    GetModelInfo(&m);
    EXPECT_EQ(m.chModel2, 'V');
    EXPECT_EQ(m.nModel5, 0x1234);
}

} // namespace
} // namespace devtest
