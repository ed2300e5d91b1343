// A virtual device served by a child process (this program again, with
// --zelp_serve), so that the device's processor time is not counted as
// this process's.  The child runs until its stdin pipe closes.
#pragma once

#include <sys/types.h>

namespace bench
{

class DeviceProcess
{
  public:
    explicit DeviceProcess(int node);
    ~DeviceProcess();
    DeviceProcess(const DeviceProcess&) = delete;
    DeviceProcess& operator=(const DeviceProcess&) = delete;
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    bool ready_ = false;
};

} // namespace bench
