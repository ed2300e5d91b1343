// zelpd under load: 100 watchers at a 50 ms interval, and clients that churn,
// send garbage or huge lines, or stop reading, while a watcher goes on
// getting every reading.
#include "fixture.h"

#include <sys/socket.h>

#include <cstdio>

namespace zelpd_test
{
namespace
{

// The READING numbers a client holds, in the order it got them.
std::vector<int> Readings(Client& client)
{
    std::vector<int> numbers;
    for (const json& line : client.lines())
    {
        if (line.value("class", "") == "READING")
        {
            numbers.push_back(ReadingNumber(line));
        }
    }
    return numbers;
}

// Every reading from the first to the last, each once, in order.
::testing::AssertionResult Consecutive(const std::vector<int>& numbers)
{
    for (std::size_t i = 1; i < numbers.size(); ++i)
    {
        if (numbers[i] != numbers[i - 1] + 1)
        {
            return ::testing::AssertionFailure()
                   << "reading " << numbers[i] << " follows " << numbers[i - 1];
        }
    }
    return ::testing::AssertionSuccess();
}

TEST_F(ZelpdTest, HundredWatchersAtFiftyMsShareOneExchangePerInterval)
{
    CountReadings(device());
    Start({"--interval", "50", "--max-clients", "200"});
    std::vector<std::unique_ptr<Client>> owned;
    std::vector<Client*> clients;
    for (int i = 0; i < 100; ++i)
    {
        owned.push_back(Watcher(true));
        clients.push_back(owned.back().get());
    }
    const double cpuBefore = daemon_->CpuSeconds();
    const std::size_t first = ReadingRequests(device());
    const auto start = Clock::now();
    constexpr std::size_t kWindow = 40;
    ASSERT_TRUE(PumpAll(clients, Scaled(30s),
                        [&] { return ReadingRequests(device()) >= first + kWindow; }));
    const auto elapsed = Clock::now() - start;
    const double cpu = daemon_->CpuSeconds() - cpuBefore;
    // Every client gets the last of the window's readings too.
    const int last = static_cast<int>(first + kWindow);
    ASSERT_TRUE(PumpAll(clients, Scaled(10s),
                        [&]
                        {
                            for (Client* c : clients)
                            {
                                const std::vector<int> numbers = Readings(*c);
                                if (numbers.empty() || numbers.back() < last)
                                {
                                    return false;
                                }
                            }
                            return true;
                        }));

    // One exchange per interval, whatever the number of watchers: kWindow
    // exchanges take kWindow - 1 intervals at least (a timer tick early by a
    // little is allowed for).
    EXPECT_GE(elapsed, 0.9 * (kWindow - 1) * 50ms);
    for (Client* c : clients)
    {
        const std::vector<int> numbers = Readings(*c);
        EXPECT_TRUE(Consecutive(numbers));
        // Each client has every reading since the window began.
        ASSERT_FALSE(numbers.empty());
        EXPECT_LE(numbers.front(), static_cast<int>(first) + 1);
    }
    const double seconds = std::chrono::duration<double>(elapsed).count();
    std::printf("zelpd CPU with 100 watchers at 50 ms: %.0f ms over %.2f s (%.1f %% of a core)\n",
                cpu * 1000, seconds, 100.0 * cpu / seconds);
    RecordProperty("daemon_cpu_ms", std::to_string(static_cast<int>(cpu * 1000)));
    RecordProperty("window_ms", std::to_string(static_cast<int>(seconds * 1000)));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ZelpdTest, ChurnGarbageHugeLinesAndStalledClientsLeaveTheOthersAlone)
{
    CountReadings(device());
    Start({"--interval", "50", "--max-clients", "1000"});
    auto watcher = Watcher(true);
    std::vector<Client*> watching = {watcher.get()};
    // Past the first reading: the daemon's descriptors are all open.
    ASSERT_TRUE(PumpAll(watching, Scaled(5s), [&] { return !Readings(*watcher).empty(); }));
    const int baseline = daemon_->CountDescriptors();
    ASSERT_GT(baseline, 0);

    // 10,000 clients that connect and leave at once.
    for (int i = 0; i < 10000; ++i)
    {
        Client passing(SocketPath());
        ASSERT_TRUE(passing.connected()) << "connection " << i;
        if (i % 500 == 0)
        {
            watcher->Pump();
        }
    }
    // Garbage: random bytes, newlines among them.
    std::srand(23);
    for (int i = 0; i < 50; ++i)
    {
        Client garbage(SocketPath());
        std::string bytes(2000, '\0');
        for (char& c : bytes)
        {
            c = static_cast<char>(std::rand() % 256);
            c = c == '{' ? '\n' : c;
        }
        garbage.Send(bytes + "\n");
        garbage.Next(Scaled(5s)); // at least the greeting
        watcher->Pump();
    }
    // Lines of a megabyte.
    for (int i = 0; i < 3; ++i)
    {
        Client huge(SocketPath());
        huge.Send(std::string(1024 * 1024, 'x'));
        EXPECT_TRUE(huge.WaitClosed(Scaled(10s)));
        watcher->Pump();
    }
    // Clients that ask and never read: their replies pass 1 MiB.
    std::vector<std::unique_ptr<Client>> stalled;
    const std::string ask = json({{"cmd", "nope"}, {"id", std::string(3000, 'i')}}).dump() + "\n";
    for (int i = 0; i < 3; ++i)
    {
        stalled.push_back(std::make_unique<Client>(SocketPath()));
        stalled.back()->SendLine({{"cmd", "watch"}, {"readings", true}});
        std::string burst;
        for (int n = 0; n < 800; ++n)
        {
            burst += ask;
        }
        stalled.back()->Send(burst); // fails part-way once the daemon drops it
        watcher->Pump();
    }
    for (auto& client : stalled)
    {
        EXPECT_TRUE(client->WaitClosed(Scaled(10s))) << "a client that stopped reading was kept";
    }

    // The watcher got every reading, in order, throughout.
    const int target = std::max(10, static_cast<int>(ReadingRequests(device())));
    ASSERT_TRUE(PumpAll(watching, Scaled(10s),
                        [&]
                        {
                            const std::vector<int> numbers = Readings(*watcher);
                            return !numbers.empty() && numbers.back() >= target;
                        }));
    const std::vector<int> numbers = Readings(*watcher);
    EXPECT_TRUE(Consecutive(numbers));
    // Nothing but readings and the identity request reached the device.
    for (const zelpvdev::Bytes& request : device().requests())
    {
        const auto kind = zelpvdev::classify(request);
        EXPECT_TRUE(kind == zelpvdev::RequestKind::Reading ||
                    kind == zelpvdev::RequestKind::Identity)
            << zelpvdev::toHex(request);
    }
    // Every socket of the clients that left is closed again.
    const auto end = Clock::now() + Scaled(10s);
    while (daemon_->CountDescriptors() != baseline && Clock::now() < end)
    {
        watcher->Pump();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(daemon_->CountDescriptors(), baseline);
    watcher->SendLine({{"cmd", "info"}, {"id", "still"}});
    EXPECT_TRUE(watcher->NextOf("DEVICE", Scaled(5s)));
    // Under AddressSanitizer a leak fails the exit status.
    EXPECT_EQ(Stop(), 0);
}

} // namespace
} // namespace zelpd_test
