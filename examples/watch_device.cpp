// watch_device.cpp - a first libzelp program in C++.
//
// Waits for the device with ZELPConnect(), prints its identity and a few
// readings, then installs a connection callback with ZELPInit() and follows
// unplug and replug.
//
//   c++ -std=c++17 watch_device.cpp $(pkg-config --cflags --libs zelp) -o watch_device
//   ./watch_device [--port N] [--wait SECONDS] [--readings N] [--connections N]
//
// ZELPConnect() installs the library's own callback, so after it returns
// the application hears nothing until it installs its own with ZELPInit().
// A change in between is not lost: this program looks at the device state
// (the identity is all zero while no device is connected) whenever it is
// woken, instead of trusting that it saw every report.
#include <zelp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace
{

// Connection reports, handed from the library's connection thread to main.
class ConnectionEvents
{
  public:
    // Runs on the library's connection thread: record and wake, nothing more.
    void Report(bool connected)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++reports_;
            connected_ = connected;
        }
        changed_.notify_all();
    }

    // Waits until a report newer than `seen` came or `timeout` passed.
    // Returns true when a report came; `seen` is then updated.
    bool Wait(unsigned long& seen, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, timeout, [&] { return reports_ != seen; }))
            return false;
        seen = reports_;
        return true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned long reports_ = 0;
    bool connected_ = false;
};

ConnectionEvents g_events;
std::atomic<bool> g_stop{false};

void OnConnection(bool connected)
{
    g_events.Report(connected);
}

extern "C" void OnSignal(int)
{
    g_stop = true;
}

// The identity is all zero while no device is connected; a connected device
// always shows 'A' 'V' in the first two model fields.
bool DeviceConnected()
{
    MODEL_INFORMATION model{};
    ZELPGetDeviceInformation(&model);
    return model.chModel1 == 'A' && model.chModel2 == 'V';
}

void PrintIdentity()
{
    MODEL_INFORMATION model{};
    HW_INFORMATION hw{};
    ZELPGetDeviceInformation(&model);
    ZELPGetHWInformation(&hw);
    // Copy the serial number out of the library's buffer at once.
    const std::string serial = ZELPGetSerialNumber();
    std::cout << "device connected\n"
              << "  serial number: " << serial << "\n"
              << "  model: " << model.chModel1 << model.chModel2 << ' '
              << static_cast<int>(model.chModel3) << ' ' << static_cast<int>(model.chModel4) << ' '
              << model.nModel5 << ' ' << model.nModel6 << "\n"
              << "  hardware: " << hw.nHW1 << ' ' << hw.nHW2 << ' ' << hw.nHW3 << std::endl;
}

void PrintReadings(int count)
{
    for (int i = 1; i <= count && !g_stop; ++i)
    {
        int fields[5] = {};
        double value = 0;
        if (ZELPReadValue(&fields[0], &fields[1], &fields[2], &fields[3], &fields[4], &value) == 0)
        {
            char text[32];
            std::snprintf(text, sizeof text, "%.3f", value);
            std::cout << "  reading " << i << ": value " << text << " (fields " << fields[0] << ' '
                      << fields[1] << ' ' << fields[2] << ' ' << fields[3] << ' ' << fields[4]
                      << ")" << std::endl;
        }
        else
        {
            std::cout << "  reading " << i << ": no reading (device busy or gone)" << std::endl;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int Usage(const char* argv0, int status)
{
    std::cerr << "usage: " << argv0
              << " [--port N] [--wait SECONDS] [--readings N] [--connections N]\n"
                 "  --port         look on /dev/ttyACM<N> only for the first connection"
                 " (default -1: every node)\n"
                 "  --wait         give up when no device is connected for this long"
                 " (default 10)\n"
                 "  --readings     readings to print per connection (default 3)\n"
                 "  --connections  exit after this many connections (default 0: until Ctrl-C)\n";
    return status;
}

} // namespace

int main(int argc, char** argv)
{
    int port = -1;
    double wait = 10;
    int readings = 3;
    int connections = 0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help")
            return Usage(argv[0], 0);
        if (i + 1 >= argc)
            return Usage(argv[0], 2);
        const char* value = argv[++i];
        if (arg == "--port")
            port = std::atoi(value);
        else if (arg == "--wait")
            wait = std::atof(value);
        else if (arg == "--readings")
            readings = std::atoi(value);
        else if (arg == "--connections")
            connections = std::atoi(value);
        else
            return Usage(argv[0], 2);
    }
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const auto waitTime = std::chrono::milliseconds(static_cast<long>(wait * 1000));

    std::cout << "waiting up to " << wait << " s for the device" << std::endl;
    if (ZELPConnect(port, static_cast<unsigned int>(waitTime.count())) != 1)
    {
        std::cerr << "no device answered within " << wait << " s" << std::endl;
        return 1;
    }
    // From here on the application's callback gets every report.
    ZELPInit(OnConnection);

    int status = 0;
    int seen = 0;
    bool shown = false; // identity of the current connection printed
    unsigned long handled = 0;
    auto lastChange = std::chrono::steady_clock::now();
    while (!g_stop)
    {
        const bool connected = DeviceConnected();
        if (connected && !shown)
        {
            PrintIdentity();
            PrintReadings(readings);
            shown = true;
            lastChange = std::chrono::steady_clock::now();
            if (connections > 0 && ++seen >= connections)
                break;
        }
        else if (!connected && shown)
        {
            std::cout << "device unplugged, waiting for it to come back" << std::endl;
            shown = false;
            lastChange = std::chrono::steady_clock::now();
        }
        // Give up only while no device is there; a connected device is
        // watched until Ctrl-C.
        if (!g_events.Wait(handled, std::chrono::milliseconds(500)) && !shown &&
            std::chrono::steady_clock::now() - lastChange > waitTime)
        {
            std::cerr << "no device for " << wait << " s, giving up" << std::endl;
            status = 1;
            break;
        }
    }
    ZELPFree();
    return status;
}
