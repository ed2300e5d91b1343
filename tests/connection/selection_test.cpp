// Several of our devices on one machine: a connection kept to one device by
// its serial number, across unplugs in which the devices trade nodes, with a
// fixed port, with the filter changed while searching or connected, set from
// the environment, and two processes that each follow their own device.
#include "connected_fixture.h"
#include "connected_node.h"
#include "two_devices.h"
#include "e2e_support.h"

#include <zelp.h>
#include <zelpvdev/testing.h>

#include "test_emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using e2e::Bound;
using e2e::Clock;
using e2e::ConnectedNode;
using e2e::kSerialA;
using e2e::kSerialB;
using e2e::OnlyIdentityRequests;
using e2e::Reports;
using zelpvdev::Device;
using zelpvdev::VirtualPort;
using namespace std::chrono_literals;

std::shared_ptr<Device> DeviceB()
{
    auto device = std::make_shared<Device>();
    device->setIdentity(e2e::IdentityB());
    return device;
}

ZELP_SEARCH_STATUS Status()
{
    ZELP_SEARCH_STATUS status{};
    ZELPGetSearchStatus(&status);
    return status;
}

// Waits until a search pass after `passes` has ended with `result`.
bool WaitForPass(int passes, int result, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (Clock::now() < end)
    {
        const ZELP_SEARCH_STATUS status = Status();
        if (status.nPasses > passes && status.nResult == result)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Two devices on two nodes, each plugged in and unplugged on its own, and
// plugged back on either node.
class Bench
{
  public:
    Bench() : m_a(std::make_shared<Device>()), m_b(DeviceB()) {}
    Device& a() { return *m_a; }
    Device& b() { return *m_b; }
    // Plugs device A (or B) in at `node`.
    void PlugA(int node) { m_ports[node] = std::make_unique<VirtualPort>(node, m_a); }
    void PlugB(int node) { m_ports[node] = std::make_unique<VirtualPort>(node, m_b); }
    void UnplugAll()
    {
        for (auto& port : m_ports)
            port.reset();
    }

  private:
    std::shared_ptr<Device> m_a;
    std::shared_ptr<Device> m_b;
    std::unique_ptr<VirtualPort> m_ports[2];
};

class Selection : public e2e::LibraryTest
{
  protected:
    void SetUp() override
    {
        e2e::LibraryTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(ZELPSetSerialFilter(nullptr));
    }
    void TearDown() override
    {
        e2e::LibraryTest::TearDown();
        ZELPSetSerialFilter(nullptr);
    }
};

TEST_F(Selection, TheConnectionFollowsTheSelectedDeviceWhenTheDevicesTradeNodes)
{
    Bench bench;
    bench.PlugA(0);
    bench.PlugB(1);
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    EXPECT_EQ(ConnectedNode(), 1);
    EXPECT_STREQ(ZELPGetSerialNumber(), kSerialB);

    // Both unplugged, back swapped: the connection follows B to node 0.
    bench.UnplugAll();
    ASSERT_TRUE(Reports::Get().WaitCount(2, 5.0));
    bench.PlugB(0);
    bench.PlugA(1);
    ASSERT_TRUE(Reports::Get().WaitCount(3, 5.0));
    EXPECT_EQ(Reports::Get().Pattern(), "TFT");
    EXPECT_EQ(ConnectedNode(), 0);
    EXPECT_STREQ(ZELPGetSerialNumber(), kSerialB);
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_TRUE(OnlyIdentityRequests(bench.a())) << "device A got more than the identity request";

    // Without the filter, a scan takes node 0 again, whichever device is on it.
    ZELPFree();
    bench.UnplugAll();
    bench.PlugA(0);
    bench.PlugB(1);
    ASSERT_TRUE(ZELPSetSerialFilter(nullptr));
    ASSERT_EQ(ZELPConnect(-1, 3000), 1);
    EXPECT_EQ(ConnectedNode(), 0);
    EXPECT_STREQ(ZELPGetSerialNumber(), kSerialA);
}

// A filter never widens a fixed port, and it outlives ZELPFree.
TEST_F(Selection, AFixedPortMustHoldTheSelectedDevice)
{
    Bench bench;
    bench.PlugA(0);
    bench.PlugB(1);
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));
    EXPECT_EQ(ZELPConnect(0, 300), 0);
    EXPECT_EQ(Status().nResult, ZELP_SEARCH_OTHER_SERIAL);
    EXPECT_EQ(Status().nPort, 0);

    const int passes = Status().nPasses;
    ASSERT_TRUE(ZELPInitPort(0, &Reports::Callback));
    ASSERT_TRUE(WaitForPass(passes, ZELP_SEARCH_OTHER_SERIAL, Bound(5000)));
    EXPECT_EQ(Reports::Get().Count(), 0u);
    EXPECT_EQ(bench.b().requestCount(zelpvdev::RequestKind::Identity), 0u)
        << "a fixed port's search went to another node";
    EXPECT_TRUE(OnlyIdentityRequests(bench.a()));

    ASSERT_TRUE(ZELPInitPort(1, &Reports::Callback));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0));
    EXPECT_STREQ(ZELPGetSerialNumber(), kSerialB);
}

// Set while searching, the filter takes effect at the next pass; set while
// connected, it ends nothing, and holds at the next search.
TEST_F(Selection, AFilterSetLaterHoldsFromTheNextSearchOn)
{
    Bench bench;
    bench.PlugA(0);
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));
    ASSERT_TRUE(ZELPInit(&Reports::Callback));
    ASSERT_TRUE(WaitForPass(0, ZELP_SEARCH_OTHER_SERIAL, Bound(5000)));

    ASSERT_TRUE(ZELPSetSerialFilter(kSerialA));
    ASSERT_TRUE(Reports::Get().WaitCount(1, 5.0)) << "the new filter did not take effect";
    ASSERT_TRUE(ZELPSetSerialFilter(kSerialB));
    EXPECT_EQ(ZELPReadValue(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(Reports::Get().Count(), 1u) << "setting the filter ended the connection";

    bench.UnplugAll();
    ASSERT_TRUE(Reports::Get().WaitCount(2, 5.0));
    const int passes = Status().nPasses;
    bench.PlugA(0);
    ASSERT_TRUE(WaitForPass(passes, ZELP_SEARCH_OTHER_SERIAL, Bound(5000)));
    EXPECT_EQ(Reports::Get().Count(), 2u) << "device A was kept under B's filter";
}

// --- other processes -----------------------------------------------------------

// serial_follower in a process of its own (through the emulator of a cross
// build): its lines as they come, its standard input held open until Stop().
class Follower
{
  public:
    explicit Follower(const std::vector<std::string>& args,
                      const std::vector<std::string>& environment = {})
    {
        std::vector<std::string> words;
        for (const char* const* word = kTestEmulator; *word != nullptr; ++word)
            words.emplace_back(*word);
        words.emplace_back(ZELP_SERIAL_FOLLOWER);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<std::string> env(environment);
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0)
        {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    ~Follower() { Stop(); }
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    // Closes its standard input and waits for it; its exit status.
    int Stop()
    {
        if (m_pid <= 0)
            return m_status;
        close(m_in);
        int status = 0;
        waitpid(m_pid, &status, 0);
        close(m_out);
        m_pid = -1;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

    size_t LineCount() const { return m_lines.size(); }
    const std::vector<std::string>& Lines() const { return m_lines; }

    // Waits for a line from index `from` on that `accept` takes; its index,
    // or -1 when none came within the time.
    int WaitLine(size_t from, const std::function<bool(const std::string&)>& accept,
                 std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        for (size_t i = from;; ++i)
        {
            while (i >= m_lines.size())
            {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
                if (left.count() <= 0 || !ReadMore(left))
                    return -1;
            }
            if (accept(m_lines[i]))
                return static_cast<int>(i);
        }
    }

    // Waits for "connected SERIAL NODE" from `from` on.
    bool WaitConnected(size_t from, const std::string& serial, int node)
    {
        const std::string line = "connected " + serial + " " + std::to_string(node);
        return WaitLine(
                   from, [&line](const std::string& text) { return text == line; }, Bound(10000)) >=
               0;
    }

  private:
    bool ReadMore(std::chrono::milliseconds timeout)
    {
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = read(m_out, buffer, sizeof(buffer));
        if (n <= 0)
            return false;
        m_partial.append(buffer, static_cast<size_t>(n));
        for (size_t end; (end = m_partial.find('\n')) != std::string::npos;)
        {
            m_lines.push_back(m_partial.substr(0, end));
            m_partial.erase(0, end + 1);
        }
        return true;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_status = -1;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

bool IsDisconnected(const std::string& line)
{
    return line == "disconnected";
}

// "pass PASSES RESULT PORT" with that result.
std::function<bool(const std::string&)> PassWithResult(int result)
{
    return [result](const std::string& line)
    {
        std::istringstream words(line);
        std::string word;
        int passes = 0;
        int got = -1;
        return words >> word >> passes >> got && word == "pass" && got == result;
    };
}

TEST_F(Selection, TheEnvironmentSetsTheFilterAtLoad)
{
    Bench bench;
    bench.PlugA(0);
    bench.PlugB(1);
    {
        Follower follower({}, {std::string("ZELP_SERIAL=") + kSerialB});
        EXPECT_TRUE(follower.WaitConnected(0, kSerialB, 1));
        EXPECT_EQ(follower.Stop(), 0);
    }
    EXPECT_TRUE(OnlyIdentityRequests(bench.a()));
    // A text no device can give is ignored: the first device is taken.
    Follower follower({}, {"ZELP_SERIAL=TAV0517-220042 "});
    EXPECT_TRUE(follower.WaitConnected(0, kSerialA, 0));
    EXPECT_EQ(follower.Stop(), 0);
}

// Two processes, each with its own filter, while the devices trade nodes 20
// times: each only ever connects to its own device, and sends the other's
// node nothing beyond the identity request, and nothing at all while the
// other holds it.
TEST_F(Selection, TwoProcessesEachFollowTheirOwnDeviceThroughTwentySwaps)
{
    const e2e::Watchdog watchdog(110);
    Bench bench;
    bench.PlugA(0);
    bench.PlugB(1);
    Follower followerA({kSerialA});
    Follower followerB({kSerialB});
    ASSERT_TRUE(followerA.WaitConnected(0, kSerialA, 0));
    ASSERT_TRUE(followerB.WaitConnected(0, kSerialB, 1));

    for (int swap = 1; swap <= 20; ++swap)
    {
        SCOPED_TRACE("swap " + std::to_string(swap));
        const int nodeA = swap % 2;
        const size_t fromA = followerA.LineCount();
        const size_t fromB = followerB.LineCount();
        bench.UnplugAll();
        ASSERT_GE(followerA.WaitLine(fromA, IsDisconnected, Bound(5000)), 0);
        ASSERT_GE(followerB.WaitLine(fromB, IsDisconnected, Bound(5000)), 0);

        // One device comes back first (A and B in turn), and the other
        // process looks at its node while its owner holds it.
        const bool aFirst = swap % 4 < 2;
        Follower& first = aFirst ? followerA : followerB;
        Follower& second = aFirst ? followerB : followerA;
        Device& held = aFirst ? bench.a() : bench.b();
        const int firstNode = aFirst ? nodeA : 1 - nodeA;
        const size_t firstFrom = first.LineCount();
        aFirst ? bench.PlugA(nodeA) : bench.PlugB(1 - nodeA);
        ASSERT_TRUE(first.WaitConnected(firstFrom, aFirst ? kSerialA : kSerialB, firstNode));
        const size_t heldBytes = held.receivedBytes();
        ASSERT_GE(
            second.WaitLine(second.LineCount(), PassWithResult(ZELP_SEARCH_BUSY), Bound(5000)), 0)
            << "the other process never found the held node busy";
        EXPECT_EQ(held.receivedBytes(), heldBytes) << "the held node received bytes";

        const size_t secondFrom = second.LineCount();
        aFirst ? bench.PlugB(1 - nodeA) : bench.PlugA(nodeA);
        ASSERT_TRUE(second.WaitConnected(secondFrom, aFirst ? kSerialB : kSerialA,
                                         aFirst ? 1 - nodeA : nodeA));
    }
    EXPECT_EQ(followerA.Stop(), 0);
    EXPECT_EQ(followerB.Stop(), 0);
    for (const Follower* follower : {&followerA, &followerB})
    {
        const std::string own = follower == &followerA ? kSerialA : kSerialB;
        int connections = 0;
        for (const std::string& line : follower->Lines())
        {
            if (line.rfind("connected ", 0) == 0)
            {
                ++connections;
                EXPECT_EQ(line.substr(10, own.size() + 1), own + " ") << line;
            }
        }
        EXPECT_EQ(connections, 21);
    }
    EXPECT_TRUE(OnlyIdentityRequests(bench.a()));
    EXPECT_TRUE(OnlyIdentityRequests(bench.b()));
}

} // namespace
