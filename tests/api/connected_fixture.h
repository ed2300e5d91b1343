// A virtual device on /dev/ttyACM0, connected through ZELPConnect before the
// test body runs, and released with ZELPFree afterwards.
#pragma once

#include <zelp.h>
#include <zelpvdev/testing.h>

#include <memory>

#include "e2e_support.h"

namespace e2e
{

// The library from a clean start: the report recorder empty before the test,
// ZELPFree after it.
class LibraryTest : public zelpvdev::PrivateDevTest
{
  protected:
    void SetUp() override
    {
        PrivateDevTest::SetUp();
        if (IsSkipped())
        {
            return;
        }
        Reports::Get().Clear();
    }
    void TearDown() override { ZELPFree(); }
};

class ConnectedDevice : public zelpvdev::PrivateDevTest
{
  protected:
    void SetUp() override
    {
        PrivateDevTest::SetUp();
        if (IsSkipped())
        {
            return;
        }
        port_ = std::make_unique<zelpvdev::VirtualPort>(0, nullptr, false);
        Configure(port_->device());
        port_->plug();
        ASSERT_EQ(ZELPConnect(0, 3000), 1) << "the virtual device did not connect";
        // Only the test's own traffic stays in the record.
        device().clearLog();
    }

    void TearDown() override
    {
        ZELPFree();
        port_.reset();
    }

    // Configures the device before it is plugged in and connected.
    virtual void Configure(zelpvdev::Device& /*device*/) {}

    zelpvdev::Device& device() { return port_->device(); }
    zelpvdev::VirtualPort& port() { return *port_; }

  private:
    std::unique_ptr<zelpvdev::VirtualPort> port_;
};

} // namespace e2e
