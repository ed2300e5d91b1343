// Two of our devices on the real cdc_acm driver: a gadget with two ACM
// functions answers with two serial numbers, and the connection kept by the
// serial filter follows its device when, across an unbind and a bind, the
// device side swaps which identity each function answers with.  The nodes
// keep their order there, so only the serial number can tell the devices
// apart.  Runs inside the VM of tests/kernel/run.
#include <memory>
#include <string>

#include "connected_node.h"
#include "e2e_support.h"
#include "gadget.h"
#include "two_devices.h"
#include "zelp.h"
#include "zelpvdev/device.h"

namespace kernel
{
namespace
{

using e2e::ConnectedNode;
using e2e::IdentityA;
using e2e::IdentityB;
using e2e::kSerialB;
using e2e::OnlyIdentityRequests;
using e2e::Reports;
using namespace std::chrono_literals;

class KernelSelection : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        config_ = GadgetConfig::FromEnvironment();
        if (!config_)
            GTEST_SKIP() << "not inside the kernel test VM (run it through tests/kernel/run)";
        Reports::Get().Clear();
    }
    void TearDown() override
    {
        if (!config_)
            return;
        ZELPFree();
        ZELPSetSerialFilter(nullptr);
    }

    std::optional<GadgetConfig> config_;
};

TEST_F(KernelSelection, TheSelectedDeviceIsFollowedWhenTheFunctionsTradeIdentities)
{
    MultiAcmGadget gadget(config_->udcFile, config_->udcName, 2);
    ASSERT_EQ(gadget.ttys().size(), 2u);
    auto first = std::make_shared<zelpvdev::Device>();
    auto second = std::make_shared<zelpvdev::Device>();
    first->setIdentity(IdentityA());
    second->setIdentity(IdentityB());
    GadgetDevice firstSide(gadget.ttys()[0], first);
    GadgetDevice secondSide(gadget.ttys()[1], second);
    gadget.Bind();
    ASSERT_TRUE(WaitForAcmNodes({"/dev/ttyACM0", "/dev/ttyACM1"}, 10s));

    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));
    ASSERT_TRUE(ZELPInit(Reports::Callback));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 10)) << "B was not connected";
    const int before = ConnectedNode();
    ASSERT_GE(before, 0);
    EXPECT_STREQ(ZELPGetSerialNumber(), kSerialB);
    EXPECT_TRUE(OnlyIdentityRequests(*first)) << "A got more than the identity request";

    // Unbound, the device side swaps the identities, bound again: the nodes
    // come back in the same order, B now behind the other one.
    const unsigned firstHangups = firstSide.hangups();
    const unsigned secondHangups = secondSide.hangups();
    gadget.Unbind();
    ASSERT_TRUE(WaitForAcmNodes({}, 3s));
    ASSERT_TRUE(Reports::Get().WaitCount(2, 10));
    ASSERT_TRUE(firstSide.waitServedAfterHangups(firstHangups + 1, 3s));
    ASSERT_TRUE(secondSide.waitServedAfterHangups(secondHangups + 1, 3s));
    first->setIdentity(IdentityB());
    second->setIdentity(IdentityA());
    first->clearLog();
    second->clearLog();
    gadget.Bind();
    ASSERT_TRUE(WaitForAcmNodes({"/dev/ttyACM0", "/dev/ttyACM1"}, 10s));
    ASSERT_TRUE(Reports::Get().WaitCount(3, 10)) << "B was not found again";
    EXPECT_EQ(Reports::Get().Pattern(), "TFT");
    EXPECT_EQ(ConnectedNode(), 1 - before) << "the connection did not follow B";
    EXPECT_STREQ(ZELPGetSerialNumber(), kSerialB);
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(first->requestCount(zelpvdev::RequestKind::Reading), 1u);
    EXPECT_TRUE(OnlyIdentityRequests(*second)) << "A got more than the identity request";
    ZELPFree();
}

} // namespace
} // namespace kernel
