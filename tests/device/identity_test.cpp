// The identity exchange: which answers make a node the device, and what the
// identity block holds after each of them.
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
    std::size_t blockBytes; // how many answer bytes the block holds afterwards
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
    memset(g_DeviceHWInfo, 0xCC, DEVICE_HWINFO_SIZE); // left from an earlier exchange
    const int fdsBefore = OpenFdCount();

    EXPECT_EQ(DoFindDevice(0), c.accepted ? 1 : 0);

    EXPECT_EQ(Block(), Filled(Bytes(answer.begin(), answer.begin() + c.blockBytes)));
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
        IdentityCase{"Valid", IdentityFault::None, kAtOnce, true, 64},
        IdentityCase{"Long65FirstSixtyFourJudged", IdentityFault::Long65, kAtOnce, true, 64},
        IdentityCase{"Short63", IdentityFault::Short63, kAtOnce, false, 63},
        IdentityCase{"Split40Then24", IdentityFault::None, kSplit40, false, 40},
        IdentityCase{"LowerCase", IdentityFault::LowerCase, kAtOnce, false, 64},
        IdentityCase{"ShiftedEarly", IdentityFault::ShiftedEarly, kAtOnce, false, 64},
        IdentityCase{"ShiftedLate", IdentityFault::ShiftedLate, kAtOnce, false, 64},
        IdentityCase{"WrongSignature", IdentityFault::WrongSignature, kAtOnce, false, 64},
        IdentityCase{"Garbage", IdentityFault::Garbage, kAtOnce, false, 64},
        IdentityCase{"Silent", IdentityFault::Silent, kAtOnce, false, 0},
        IdentityCase{"LaterThan300ms", IdentityFault::None, kLate, false, 0}),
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
    GetModelInfo(&m);
    EXPECT_EQ(m.chModel2, 'X');
    EXPECT_EQ(m.nModel5, 65535);
}

} // namespace
} // namespace devtest
