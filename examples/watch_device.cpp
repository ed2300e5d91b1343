// watch_device.cpp - a first libzelp program in C++.
//
// Starts the library with its own connection callback on one node or on
// every node (ZELPInitPort), prints the identity and a few readings for each
// connection and follows unplug and replug.  While it waits it says why no
// device is there each time that changes, and when none comes, why
// (ZELPGetSearchDetails).
//
//   c++ -std=c++17 watch_device.cpp $(pkg-config --cflags --libs zelp) -o watch_device
//   ./watch_device [--port N|PATH] [--serial TEXT] [--timeout SECONDS] [--connections N]
//                  [--readings N]
//
// The callback only records and wakes main; main looks at the device state
// itself (the identity is all zero while no device is connected) whenever it
// is woken, so it never acts on a report that is already out of date.
#include <zelp.h>

#include <getopt.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// What the last search pass saw (ZELPGetSearchDetails): ZELP_SEARCH_STATUS
// and the holder of a busy node.
ZELP_SEARCH_DETAILS LastSearch()
{
    ZELP_SEARCH_DETAILS details{};
    details.nSize = sizeof details; // the record's size as this program knows it
    ZELPGetSearchDetails(&details);
    return details;
}

// "process 4242 (minicom)" from /proc, "another program" when unknown.
std::string HolderName(int pid)
{
    if (pid <= 0)
        return "another program";
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string command;
    std::getline(comm, command);
    return "process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

// How the holder holds node `node`.
std::string HoldText(int kind, const std::string& node)
{
    switch (kind)
    {
    case ZELP_HOLDER_LOCK:
        return "with an exclusive lock (flock)";
    case ZELP_HOLDER_EXCLUSIVE:
        return "in exclusive mode (TIOCEXCL)";
    case ZELP_HOLDER_LOCK_FILE:
        return "with a lock file LCK.." + node.substr(node.rfind('/') + 1);
    default:
        return "";
    }
}

// Only other devices answered: "no device there has serial number X; found
// TAV0517-220042 on /dev/ttyACM0, ...".
std::string OtherSerials(const ZELP_SEARCH_DETAILS& details, const std::string& serial)
{
    std::string text = "no device there has serial number " + serial;
    // An older library fills only the first version of the record.
    if (details.nSize < ZELP_SEARCH_DETAILS_SIZE_2)
        return text;
    const int named = std::min(details.nOtherSerial, ZELP_SEARCH_SERIALS);
    for (int i = 0; i < named; ++i)
        text += std::string(i == 0 ? "; found " : ", ") + details.szOtherSerials[i] +
                " on /dev/ttyACM" + std::to_string(details.nOtherSerialPorts[i]);
    if (details.nOtherSerial > named)
        text += " and " + std::to_string(details.nOtherSerial - named) + " more";
    return text;
}

// Why the search found no device, in one line: what the last pass saw.
// `serial` is the serial number the library keeps to.
std::string WhyNoDevice(const ZELP_SEARCH_DETAILS& details, int port, const std::string& serial)
{
    const ZELP_SEARCH_STATUS& status = details.Status;
    const std::string node =
        "/dev/ttyACM" + std::to_string(status.nPort >= 0 ? status.nPort : port);
    switch (status.nResult)
    {
    case ZELP_SEARCH_NO_ACCESS:
    {
        struct stat info
        {
        };
        const group* entry = stat(node.c_str(), &info) == 0 ? getgrgid(info.st_gid) : nullptr;
        return "cannot open " + node + ": " + std::strerror(status.nError) +
               (entry != nullptr ? std::string("; join its group '") + entry->gr_name + "'" : "");
    }
    case ZELP_SEARCH_BUSY:
        return node + " is in use by " + HolderName(details.nHolderPid) + ", which holds it " +
               HoldText(details.nHolderKind, node);
    case ZELP_SEARCH_NO_NODE:
        return (port >= 0 ? node + " does not exist" : std::string("no /dev/ttyACM node exists")) +
               ": is the device plugged in?";
    case ZELP_SEARCH_NO_CARRIER:
        return node + " is our device's, which has closed its side (carrier): waiting for it";
    case ZELP_SEARCH_OTHER_SERIAL:
        return OtherSerials(details, serial);
    case ZELP_SEARCH_NO_ANSWER:
    {
        std::string counts;
        if (status.nSilent > 0)
            counts = std::to_string(status.nSilent) +
                     " node(s) opened but did not answer the identity request";
        if (status.nWrongAnswer > 0)
            counts += (status.nSilent > 0 ? "; " : "") + std::to_string(status.nWrongAnswer) +
                      " node(s) answered, but not as a zelp device";
        if (details.nHolderKind == ZELP_HOLDER_OPEN)
            return node + " gave no answer while " + HolderName(details.nHolderPid) +
                   " has it open without a lock and may have read the answer (" + counts + ")";
        return "no node answered as the device: " + counts;
    }
    case ZELP_SEARCH_FILTERED:
        return "the USB filter (ZELP_USB_IDS) keeps every node off: " +
               std::to_string(details.nFiltered) + " node(s) with other USB ids or none";
    default:
        return "no device answered";
    }
}

// While no device is there: says on stderr why, once each time what the
// search saw changes (not once a search pass).
class WaitingNotes
{
  public:
    WaitingNotes(int port, std::string serial) : port_(port), serial_(std::move(serial))
    {
        Restart();
    }

    // The device came or went: only later passes count.
    void Restart()
    {
        passes_ = LastSearch().Status.nPasses;
        said_ = ZELP_SEARCH_DETAILS{};
    }

    void Update()
    {
        ZELP_SEARCH_DETAILS details = LastSearch();
        const int result = details.Status.nResult;
        if (details.Status.nPasses == passes_ || result == ZELP_SEARCH_NONE ||
            result == ZELP_SEARCH_FOUND)
            return;
        passes_ = details.Status.nPasses;
        details.Status.nPasses = 0;
        // A holder's name comes from /proc: compare what the pass saw, not the words.
        if (std::memcmp(&details, &said_, sizeof details) == 0)
            return;
        said_ = details;
        std::cerr << "waiting for the device: " << WhyNoDevice(details, port_, serial_)
                  << std::endl;
    }

  private:
    int port_;
    std::string serial_;
    int passes_ = 0;
    ZELP_SEARCH_DETAILS said_{};
};

int Usage(const char* argv0, int status)
{
    (status == 0 ? std::cout : std::cerr)
        << "usage: " << argv0
        << " [--port N|PATH] [--serial TEXT] [--timeout SECONDS] [--connections N]\n"
           "       [--readings N]\n"
           "  -p, --port         the node: its number, /dev/ttyACMn or a link to it\n"
           "                     (default: any, every node)\n"
           "  -s, --serial       only the device with this serial number, on whichever\n"
           "                     node it is (default: any device)\n"
           "  -t, --timeout      exit with status 1, saying why, when no device has been\n"
           "                     connected for this long (default 10; 0: do not wait, look\n"
           "                     once; forever: wait until Ctrl-C)\n"
           "  -c, --connections  exit after this many connections (default 0: until Ctrl-C)\n"
           "  -n, --readings     readings to print per connection (default 3)\n";
    return status;
}

// The search passes the library has ended so far.
int SearchPasses()
{
    return LastSearch().Status.nPasses;
}

// A whole number 0..INT_MAX, or -1.
int ParseCount(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= INT_MAX
               ? static_cast<int>(value)
               : -1;
}

} // namespace

int main(int argc, char** argv)
{
    int port = -1;
    // The library reads ZELP_SERIAL itself, at load; --serial replaces it.
    std::string serial = std::getenv("ZELP_SERIAL") != nullptr ? std::getenv("ZELP_SERIAL") : "";
    double timeout = 10; // seconds; negative: for ever
    int connections = 0;
    int readings = 3;
    const option options[] = {{"port", required_argument, nullptr, 'p'},
                              {"serial", required_argument, nullptr, 's'},
                              {"timeout", required_argument, nullptr, 't'},
                              {"connections", required_argument, nullptr, 'c'},
                              {"readings", required_argument, nullptr, 'n'},
                              {"help", no_argument, nullptr, 'h'},
                              {nullptr, 0, nullptr, 0}};
    for (int opt; (opt = getopt_long(argc, argv, "p:s:t:c:n:h", options, nullptr)) != -1;)
    {
        // The library keeps only that device, from the next search on; it
        // refuses a text no device gives.
        if (opt == 's' && !ZELPSetSerialFilter(optarg))
        {
            std::cerr << argv[0] << ": bad serial number '" << optarg
                      << "': give the text zelp list shows, for example TAV0517-220042\n";
            return 2;
        }
        if (opt == 's')
            serial = optarg;
        // The library's rule for a port given as text.
        if (opt == 'p' && (port = ZELPPortFromName(optarg)) == -2)
        {
            std::cerr << argv[0] << ": bad port '" << optarg
                      << "': give a node number, /dev/ttyACMn or a link to it, or any\n";
            return 2;
        }
        if (opt == 't' && std::strcmp(optarg, "forever") == 0)
        {
            timeout = -1;
        }
        else if (opt == 't')
        {
            char* end = nullptr;
            timeout = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || !(timeout >= 0))
            {
                std::cerr << argv[0] << ": bad timeout '" << optarg
                          << "': give seconds or forever\n";
                return 2;
            }
        }
        if (opt == 'c' || opt == 'n')
        {
            const int value = ParseCount(optarg);
            if (value < 0)
            {
                std::cerr << argv[0] << ": bad number '" << optarg << "'\n";
                return 2;
            }
            (opt == 'c' ? connections : readings) = value;
        }
        if (opt == 'h')
            return Usage(argv[0], 0);
        if (opt == '?')
            return Usage(argv[0], 2);
    }
    if (optind < argc)
        return Usage(argv[0], 2);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    const auto timeoutTime = std::chrono::milliseconds(static_cast<long>(timeout * 1000));

    std::cout << "waiting for the device" << std::endl;
    // The application's callback gets every report from the start, and a
    // chosen node is kept after an unplug.
    int passesAtChange = SearchPasses();
    WaitingNotes notes(port, serial);
    if (!ZELPInitPort(port, OnConnection))
    {
        std::cerr << "cannot start the connection thread" << std::endl;
        return 1;
    }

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
            passesAtChange = SearchPasses();
            notes.Restart();
            if (connections > 0 && ++seen >= connections)
                break;
        }
        else if (!connected && shown)
        {
            std::cout << "device unplugged, waiting for it to come back" << std::endl;
            shown = false;
            lastChange = std::chrono::steady_clock::now();
            passesAtChange = SearchPasses();
            notes.Restart();
        }
        // Give up only while no device is there (a connected device is
        // watched until Ctrl-C), and only once a search pass has ended since
        // the last change: a time-out of 0 looks once.  Wake twice a second
        // to notice Ctrl-C, more often near the time-out.
        auto nap = std::chrono::milliseconds(500);
        if (timeout >= 0)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                timeoutTime - (std::chrono::steady_clock::now() - lastChange));
            nap = std::clamp(left, std::chrono::milliseconds(20), nap);
        }
        if (!g_events.Wait(handled, nap) && !shown && timeout >= 0 &&
            std::chrono::steady_clock::now() - lastChange >= timeoutTime &&
            SearchPasses() != passesAtChange)
        {
            ZELPFree();
            std::cerr << "no device for " << timeout
                      << " s: " << WhyNoDevice(LastSearch(), port, serial) << std::endl;
            status = 1;
            break;
        }
        if (!shown)
            notes.Update();
    }
    ZELPFree();
    return status;
}
