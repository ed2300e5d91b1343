// Which device zelpd serves: --serial, --usb-id and --port over the
// environment, with two devices on the machine.
#include "fixture.h"

namespace zelpd_test
{
namespace
{

const char* const kSerialA = "TAV0517-220042"; // the default identity block, on node 0
const char* const kSerialB = "TAV0102-030004"; // on node 1

std::shared_ptr<zelpvdev::Device> DeviceB()
{
    auto device = std::make_shared<zelpvdev::Device>();
    zelpvdev::Bytes block = zelpvdev::defaultIdentityBlock();
    block[8] = 1;
    block[9] = 2;
    block[10] = 3;
    block[11] = 0;
    block[12] = 4;
    device->setIdentity(block);
    return device;
}

TEST_F(ZelpdTest, SerialSelectsTheDeviceAndTheOptionReplacesTheEnvironment)
{
    zelpvdev::VirtualPort second(1, DeviceB());
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int port;
        const char* serial; // null: no device is served
        std::string says;   // in the log line that names the selection
    };
    const Case cases[] = {
        {{"--serial", kSerialB},
         {},
         1,
         kSerialB,
         std::string("any /dev/ttyACM node; serial number ") + kSerialB + " (--serial)"},
        {{},
         {std::string("ZELP_SERIAL=") + kSerialB},
         1,
         kSerialB,
         std::string("serial number ") + kSerialB + " (ZELP_SERIAL)"},
        {{"--serial", kSerialA},
         {std::string("ZELP_SERIAL=") + kSerialB},
         0,
         kSerialA,
         std::string("serial number ") + kSerialA + " (--serial)"},
        // The serial number and the port must both match.
        {{"--serial", kSerialB, "--port", "/dev/ttyACM1"},
         {},
         1,
         kSerialB,
         "/dev/ttyACM1; serial number"},
        {{"--serial", kSerialB, "--port", "0"}, {}, -1, nullptr, "/dev/ttyACM0; serial number"},
        // --usb-id '' clears the environment's filter, which no pty passes.
        {{"--usb-id", "", "--port", "0"},
         {"ZELP_USB_IDS=1209:0001"},
         0,
         kSerialA,
         "device on /dev/ttyACM0; readings"},
        {{"--usb-id", "1209:0001,1209:0002", "--port", "any"},
         {},
         -1,
         nullptr,
         "any /dev/ttyACM node; USB ids 1209:0001,1209:0002 (--usb-id)"},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> args = {"--socket", SocketPath()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        daemon_ = std::make_unique<Daemon>(ZELPD_PATH, args, c.env);
        const std::string what = ::testing::PrintToString(c.args) + ::testing::PrintToString(c.env);
        ASSERT_TRUE(daemon_->WaitForLog("listening on", Scaled(10s))) << what << daemon_->Log();
        if (c.serial != nullptr)
        {
            ASSERT_TRUE(daemon_->WaitForLog("connected on", Scaled(10s))) << what << daemon_->Log();
            auto client = Connect();
            client->SendLine({{"cmd", "info"}});
            const json info = client->Next(Scaled(5s)).value_or(json());
            EXPECT_EQ(info.value("serial", ""), c.serial) << what << info.dump();
            EXPECT_EQ(info.value("port", -2), c.port) << what << info.dump();
        }
        else
        {
            if (c.args[0] == "--serial")
            {
                // Node 0's device answers with its serial number and is left.
                ASSERT_TRUE(device().waitFor(
                    [](const zelpvdev::Log& log) { return !log.received.empty(); }, Scaled(10s)));
            }
            auto client = Connect();
            client->SendLine({{"cmd", "info"}});
            EXPECT_EQ(client->Next(Scaled(5s)).value_or(json()).value("connected", true), false)
                << what;
        }
        EXPECT_NE(daemon_->Log().find(c.says), std::string::npos) << daemon_->Log();
        EXPECT_EQ(Stop(), 0) << what;
        device().clearLog();
    }
}

} // namespace
} // namespace zelpd_test
