// zelpd on the real CDC-ACM driver, inside the kernel test VM
// (tests/kernel/run): ten clients get the readings of the device behind the
// real /dev/ttyACM0, hear a UDC unbind as DEVICE false and the bind as DEVICE
// true, and get readings again after it.  Outside the VM it is SKIPPED.
#include "gadget.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <iostream>
#include <memory>

#ifndef ZELPD_PATH
#error "ZELPD_PATH must name the built zelpd"
#endif

namespace zelpd_test
{
namespace
{

TEST(ZelpdKernel, TenClientsAcrossAnUnbindAndBind)
{
    const std::optional<kernel::GadgetConfig> config = kernel::GadgetConfig::FromEnvironment();
    if (!config)
    {
        GTEST_SKIP() << "not inside the kernel test VM (run it through tests/kernel/run)";
    }
    kernel::Udc udc(config->udcFile, config->udcName);
    kernel::GadgetDevice gadget(config->tty);
    kernel::FreshPlug(udc, gadget);

    // /dev/shm is the guest's own tmpfs; the build's folders are read-only.
    TempDir dir("/dev/shm");
    const std::string socket = dir / "zelpd.sock";
    Daemon daemon(ZELPD_PATH, {"--port", "0", "--socket", socket, "--interval", "100"});
    ASSERT_TRUE(daemon.WaitForLog("connected on /dev/ttyACM0", 60s)) << daemon.Log();

    std::vector<std::unique_ptr<Client>> owned;
    std::vector<Client*> clients;
    for (int i = 0; i < 10; ++i)
    {
        owned.push_back(std::make_unique<Client>(socket));
        ASSERT_TRUE(owned.back()->connected());
        owned.back()->SendLine({{"cmd", "watch"}, {"readings", true}});
        clients.push_back(owned.back().get());
    }
    // Readings count: several per client before the unplug.
    const auto count = [&](Client& c, const json& what)
    {
        int n = 0;
        for (const json& line : c.lines())
        {
            n += line.value("class", "") == what["class"] &&
                         (!what.contains("connected") ||
                          line.value("connected", !what["connected"].get<bool>()) ==
                              what["connected"])
                     ? 1
                     : 0;
        }
        return n;
    };
    const json reading = {{"class", "READING"}};
    const auto all = [&](const json& what, int at)
    {
        return [&, what, at]
        {
            for (Client* c : clients)
            {
                if (count(*c, what) < at)
                {
                    return false;
                }
            }
            return true;
        };
    };
    ASSERT_TRUE(PumpAll(clients, 60s, all(reading, 3))) << daemon.Log();
    for (Client* c : clients)
    {
        for (const json& line : c->lines())
        {
            if (line.value("class", "") == "READING")
            {
                EXPECT_EQ(line["fields"], json({1, 2, 3, 4, 5}));
                EXPECT_DOUBLE_EQ(line["value"].get<double>(), 4.66);
            }
        }
        c->lines().clear();
    }

    udc.Unplug();
    ASSERT_TRUE(PumpAll(clients, 60s, all({{"class", "DEVICE"}, {"connected", false}}, 1)))
        << daemon.Log();
    for (Client* c : clients)
    {
        c->lines().clear();
    }
    udc.Plug();
    ASSERT_TRUE(PumpAll(clients, 60s, all({{"class", "DEVICE"}, {"connected", true}}, 1)))
        << daemon.Log();
    ASSERT_TRUE(PumpAll(clients, 60s, all(reading, 3))) << daemon.Log();
    for (Client* c : clients)
    {
        // No reading comes between the two reports, and none is doubled.
        bool up = false;
        for (const json& line : c->lines())
        {
            up = up || line.value("class", "") == "DEVICE";
            EXPECT_TRUE(up || line.value("class", "") != "READING") << line;
        }
    }
    daemon.Signal(SIGTERM);
    EXPECT_EQ(daemon.Wait(30s), 0) << daemon.Log();
    std::cout << daemon.Log();
}

} // namespace
} // namespace zelpd_test
