// The fixture of the tests that run zelpd against a virtual device at
// /dev/ttyACM0 inside the private /dev of zelp-ns.
#pragma once

#include "harness.h"

#include "zelpvdev/device.h"
#include "zelpvdev/port.h"
#include "zelpvdev/testing.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#ifndef ZELPD_PATH
#error "ZELPD_PATH must name the built zelpd"
#endif

namespace zelpd_test
{

class ZelpdTest : public zelpvdev::PrivateDevTest
{
  protected:
    void SetUp() override
    {
        zelpvdev::PrivateDevTest::SetUp();
        if (IsSkipped())
        {
            return;
        }
        dir_ = std::make_unique<TempDir>();
        port_ = std::make_unique<zelpvdev::VirtualPort>(0);
    }

    void TearDown() override
    {
        if (HasFailure() && daemon_)
        {
            std::cerr << "--- zelpd's standard error ---\n" << daemon_->Log() << "---\n";
        }
    }

    std::string SocketPath() const { return *dir_ / "zelpd.sock"; }
    zelpvdev::Device& device() { return port_->device(); }

    // Starts zelpd for node 0 on SocketPath() with `args`, and waits until it
    // listens and (with `connected`) has the device.
    Daemon& Start(const std::vector<std::string>& args = {}, bool connected = true)
    {
        std::vector<std::string> all = {"--port", "0", "--socket", SocketPath()};
        all.insert(all.end(), args.begin(), args.end());
        daemon_ = std::make_unique<Daemon>(ZELPD_PATH, all);
        EXPECT_TRUE(daemon_->WaitForLog("listening on", Scaled(10s))) << daemon_->Log();
        if (connected)
        {
            EXPECT_TRUE(daemon_->WaitForLog("connected on", Scaled(10s))) << daemon_->Log();
        }
        return *daemon_;
    }

    // A client that has taken the greeting.
    std::unique_ptr<Client> Connect()
    {
        auto client = std::make_unique<Client>(SocketPath());
        EXPECT_TRUE(client->connected());
        const std::optional<json> greeting = client->Next(Scaled(5s));
        EXPECT_TRUE(greeting && (*greeting)["class"] == "VERSION")
            << (greeting ? greeting->dump() : "none");
        return client;
    }

    // A client that watches (with readings when asked) and has taken the OK
    // and the DEVICE event that follows it.
    std::unique_ptr<Client> Watcher(bool readings, bool expectConnected = true)
    {
        auto client = Connect();
        client->SendLine({{"cmd", "watch"}, {"readings", readings}});
        const std::optional<json> ok = client->Next(Scaled(5s));
        EXPECT_TRUE(ok && (*ok)["class"] == "OK") << (ok ? ok->dump() : "none");
        const std::optional<json> state = client->Next(Scaled(5s));
        EXPECT_TRUE(state && (*state)["class"] == "DEVICE" &&
                    (*state)["connected"] == expectConnected)
            << (state ? state->dump() : "none");
        return client;
    }

    // Ends the daemon with SIGTERM, which it must end with 0; how long it
    // took (long past every bound when it did not end).
    Clock::duration TimedStop()
    {
        const auto start = Clock::now();
        daemon_->Signal(SIGTERM);
        const std::optional<int> status = daemon_->Wait(Scaled(5s));
        const auto took = Clock::now() - start;
        EXPECT_EQ(status, std::optional<int>(0));
        return status ? took : Clock::duration(std::chrono::hours(1));
    }

    // Ends the daemon with SIGTERM; its exit status (under ASan also the
    // leak check's verdict).
    int Stop()
    {
        daemon_->Signal(SIGTERM);
        const std::optional<int> status = daemon_->Wait(Scaled(10s));
        return status ? *status : -1;
    }

    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<zelpvdev::VirtualPort> port_;
    std::unique_ptr<Daemon> daemon_;
};

} // namespace zelpd_test
