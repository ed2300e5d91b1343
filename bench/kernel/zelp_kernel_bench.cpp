// One raw exchange (5 bytes out, 64 back) on the real /dev/ttyACM0 of the
// kernel test VM (tests/kernel/run), three ways side by side:
//
//   zelp           ZELPSendCommand through the library (after ZELPConnect)
//   hand           the same write, poll and read by hand on a descriptor of
//                  its own on the same node
//   libserialport  sp_blocking_write + sp_blocking_read on the same node
//
// The device is the emulator, served in this process on the gadget's device
// side (/dev/ttyGS0).  The three ways alternate iteration by iteration (the
// order cycles through all six permutations), so that drift of the VM hits
// them alike.  Prints medians, min, p90 and the ratios; --json writes the
// figures and every sample.
//
//   tests/kernel/run -- build/<dir>/bench/kernel/zelp_kernel_bench [--iterations N]
//       [--warmup N] [--json FILE]
//
// Outside the VM it prints SKIPPED and exits 77.
#include <fcntl.h>
#include <poll.h>
#include <sys/utsname.h>
#include <termios.h>
#include <unistd.h>

#include <libserialport.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gadget.h"
#include "samples.h"
#include "zelp.h"
#include "zelpvdev/device.h"

namespace
{

using bench::Percentile;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using zelpvdev::Bytes;

const char* const kNode = "/dev/ttyACM0";
const std::array<unsigned char, 5> kRawCommand = {0x21, 0x01, 0x02, 0x03, 0x04};
constexpr std::size_t kReplySize = 64;
constexpr int kTimeoutMs = 200;

// The device's answer to the raw command: 64 bytes 0x80, 0x81, ...
Bytes RawAnswer(const Bytes& request)
{
    if (request != Bytes(kRawCommand.begin(), kRawCommand.end()))
        return {};
    Bytes answer(kReplySize);
    for (std::size_t i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<std::uint8_t>(0x80 + i);
    return answer;
}

bool ReplyIsRight(const unsigned char* reply)
{
    for (std::size_t i = 0; i < kReplySize; ++i)
    {
        if (reply[i] != static_cast<unsigned char>(0x80 + i))
            return false;
    }
    return true;
}

struct Way
{
    const char* name;
    const char* label;
    std::vector<double> us; // successful exchanges only
    int failures = 0;
};

// write, poll, read on a descriptor of our own: the least an exchange on
// this node can cost (one read, as the library makes).
bool ExchangeByHand(int fd, unsigned char* reply)
{
    if (::write(fd, kRawCommand.data(), kRawCommand.size()) !=
        static_cast<ssize_t>(kRawCommand.size()))
        return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kTimeoutMs) != 1)
        return false;
    return ::read(fd, reply, kReplySize) == static_cast<ssize_t>(kReplySize);
}

bool ExchangeZelp(unsigned char* reply)
{
    unsigned char cmd[kRawCommand.size()];
    std::memcpy(cmd, kRawCommand.data(), sizeof cmd);
    return ZELPSendCommand(cmd, sizeof cmd, reply, static_cast<int>(kReplySize)) == 0;
}

// libserialport returns byte counts in its enum sp_return (negative values
// are errors), so the results are taken as int.
bool ExchangeSerialport(sp_port* port, unsigned char* reply)
{
    const int written = static_cast<int>(
        sp_blocking_write(port, kRawCommand.data(), kRawCommand.size(), kTimeoutMs));
    if (written != static_cast<int>(kRawCommand.size()))
        return false;
    const int got = static_cast<int>(sp_blocking_read(port, reply, kReplySize, kTimeoutMs));
    return got == static_cast<int>(kReplySize);
}

// After a failed exchange a late reply may still come: let it arrive and
// drop it, so that it is not taken as the next exchange's reply.
void DropLateInput(int fd)
{
    std::this_thread::sleep_for(50ms);
    ::tcflush(fd, TCIFLUSH);
}

std::string Quote(const std::string& s)
{
    std::string out = "\"";
    for (char c : s)
    {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct Options
{
    int iterations = 2000;
    int warmup = 30;
    std::string json;
};

int Run(const Options& options)
{
    const auto config = kernel::GadgetConfig::FromEnvironment();
    if (!config)
    {
        std::printf("SKIPPED: not inside the kernel test VM (run it through tests/kernel/run)\n");
        return 77;
    }

    auto device = std::make_shared<zelpvdev::Device>();
    device->setRawHandler(RawAnswer);
    kernel::GadgetDevice gadget(config->tty, device);

    // A fresh plug with the device side open: nothing left in flight from
    // the boot, and no carrier drop waiting for the first host open.
    kernel::Udc udc(config->udcFile, config->udcName);
    kernel::FreshPlug(udc, gadget);

    const auto connectStart = Clock::now();
    if (ZELPConnect(0, 3000) != 1)
    {
        std::fprintf(stderr, "kernel-bench: ZELPConnect(0, 3000) did not connect\n");
        return 1;
    }
    const double connectMs =
        std::chrono::duration<double, std::milli>(Clock::now() - connectStart).count();

    // The hand-written side: its own descriptor, raw.  The line settings
    // belong to the node, not to the descriptor, so CLOCAL stays as the
    // library left it.
    const int fd = ::open(kNode, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        std::perror("kernel-bench: open /dev/ttyACM0");
        ZELPFree();
        return 1;
    }
    termios t{};
    if (::tcgetattr(fd, &t) == 0)
    {
        const tcflag_t clocal = t.c_cflag & CLOCAL;
        ::cfmakeraw(&t);
        t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CLOCAL)) | clocal | CREAD;
        ::tcsetattr(fd, TCSANOW, &t);
    }

    sp_port* port = nullptr;
    if (sp_get_port_by_name(kNode, &port) != SP_OK)
    {
        char* message = sp_last_error_message();
        std::fprintf(stderr, "kernel-bench: sp_get_port_by_name(%s): %s\n", kNode, message);
        sp_free_error_message(message);
        ::close(fd);
        ZELPFree();
        return 1;
    }
    if (sp_open(port, SP_MODE_READ_WRITE) != SP_OK)
    {
        char* message = sp_last_error_message();
        std::fprintf(stderr, "kernel-bench: sp_open(%s): %s\n", kNode, message);
        sp_free_error_message(message);
        sp_free_port(port);
        ::close(fd);
        ZELPFree();
        return 1;
    }
    ::tcflush(fd, TCIOFLUSH);

    std::array<Way, 3> ways = {Way{"zelp", "ZELPSendCommand", {}, 0},
                               Way{"hand", "write/poll/read by hand", {}, 0},
                               Way{"libserialport", "sp_blocking_write + sp_blocking_read", {}, 0}};
    static const int kOrders[6][3] = {{0, 1, 2}, {1, 2, 0}, {2, 0, 1},
                                      {0, 2, 1}, {2, 1, 0}, {1, 0, 2}};
    int badReplies = 0;
    const auto runStart = Clock::now();
    for (int i = 0; i < options.warmup + options.iterations; ++i)
    {
        for (int k : kOrders[i % 6])
        {
            unsigned char reply[kReplySize] = {};
            const auto t0 = Clock::now();
            const bool ok = k == 0   ? ExchangeZelp(reply)
                            : k == 1 ? ExchangeByHand(fd, reply)
                                     : ExchangeSerialport(port, reply);
            const auto t1 = Clock::now();
            const bool right = ok && ReplyIsRight(reply);
            badReplies += ok && !right;
            if (i < options.warmup)
            {
                if (!right)
                    DropLateInput(fd);
                continue;
            }
            if (right)
                ways[k].us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            else
            {
                ++ways[k].failures;
                DropLateInput(fd);
            }
        }
        if (i % 100 == 0)
            device->clearLog();
    }
    const double runS = std::chrono::duration<double>(Clock::now() - runStart).count();

    sp_close(port);
    sp_free_port(port);
    ::close(fd);
    ZELPFree();

    utsname uts{};
    ::uname(&uts);
    const unsigned cpus = std::thread::hardware_concurrency();
    std::printf("kernel-bench: one raw exchange (5 B out, 64 B back) on the real %s (cdc_acm, "
                "USB gadget on dummy_hcd), kernel %s, %u CPUs in the VM\n",
                kNode, uts.release, cpus);
    std::printf("kernel-bench: %d iterations of each way (after %d warm-up), alternating; "
                "ZELPConnect took %.0f ms; run %.1f s\n",
                options.iterations, options.warmup, connectMs, runS);
    std::printf("%-40s %10s %10s %10s %10s %9s\n", "way", "min us", "median us", "p90 us", "max us",
                "failures");
    for (const Way& w : ways)
    {
        std::printf("%-40s %10.1f %10.1f %10.1f %10.1f %9d\n", w.label, Percentile(w.us, 0.0),
                    Percentile(w.us, 0.5), Percentile(w.us, 0.9), Percentile(w.us, 1.0),
                    w.failures);
    }
    const double zelp = Percentile(ways[0].us, 0.5);
    const double hand = Percentile(ways[1].us, 0.5);
    const double sp = Percentile(ways[2].us, 0.5);
    const double ratioHand = hand > 0 ? zelp / hand : 0.0;
    const double ratioSp = sp > 0 ? zelp / sp : 0.0;
    std::printf("ratio of medians: ours/hand %.3f, ours/libserialport %.3f\n", ratioHand, ratioSp);
    if (badReplies > 0)
        std::printf(
            "kernel-bench: %d replies of the right length had wrong bytes (counted as failures)\n",
            badReplies);

    if (!options.json.empty())
    {
        std::ofstream out(options.json);
        out << "{\n  \"node\": " << Quote(kNode) << ",\n  \"kernel\": " << Quote(uts.release)
            << ",\n  \"vm_cpus\": " << cpus << ",\n  \"iterations\": " << options.iterations
            << ",\n  \"warmup\": " << options.warmup << ",\n  \"connect_ms\": " << connectMs
            << ",\n  \"run_s\": " << runS << ",\n  \"bad_replies\": " << badReplies
            << ",\n  \"ratio_median_zelp_hand\": " << ratioHand
            << ",\n  \"ratio_median_zelp_libserialport\": " << ratioSp << ",\n  \"ways\": {";
        bool first = true;
        for (const Way& w : ways)
        {
            out << (first ? "\n" : ",\n") << "   " << Quote(w.name)
                << ": {\"label\": " << Quote(w.label) << ", \"failures\": " << w.failures
                << ", \"min_us\": " << Percentile(w.us, 0.0)
                << ", \"median_us\": " << Percentile(w.us, 0.5)
                << ", \"p90_us\": " << Percentile(w.us, 0.9)
                << ", \"max_us\": " << Percentile(w.us, 1.0) << ", \"samples_us\": ";
            first = false;
            bench::WriteNumbers(out, w.us, 1);
            out << "}";
        }
        out << "\n  }\n}\n";
        if (!out)
        {
            std::fprintf(stderr, "kernel-bench: could not write %s\n", options.json.c_str());
            return 1;
        }
    }
    // Failed exchanges (wrong bytes included) are counted and left out of
    // the figures; only a way with no exchange at all makes the run fail.
    const bool someWayEmpty = ways[0].us.empty() || ways[1].us.empty() || ways[2].us.empty();
    if (someWayEmpty)
        std::fprintf(stderr, "kernel-bench: a way had no successful exchange\n");
    return someWayEmpty ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--iterations" && i + 1 < argc)
            options.iterations = std::atoi(argv[++i]);
        else if (arg == "--warmup" && i + 1 < argc)
            options.warmup = std::atoi(argv[++i]);
        else if (arg == "--json" && i + 1 < argc)
            options.json = argv[++i];
        else
        {
            std::fprintf(stderr,
                         "usage: zelp_kernel_bench [--iterations N] [--warmup N] [--json FILE]\n");
            return 2;
        }
    }
    if (options.iterations < 1 || options.warmup < 0)
    {
        std::fprintf(stderr, "zelp_kernel_bench: --iterations must be at least 1\n");
        return 2;
    }
    try
    {
        return Run(options);
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "kernel-bench: %s\n", e.what());
        return 1;
    }
}
