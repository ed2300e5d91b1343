// zelpd's life: unplug and re-plug, SIGHUP, SIGTERM with clients connected,
// the socket it makes (mode, group, stale and live ones) and the socket
// systemd passes it.
#include "fixture.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

namespace zelpd_test
{
namespace
{

// Runs the daemon as a process of its own and judges it from outside: by the lines its clients
// get, its log, its exit status and what is left at its socket path. The tests act on it through
// signals, the virtual port or a socket made beforehand. Where a test passes a descriptor, expects
// a failed start or has no device that answers, it builds a Daemon itself and waits for a log line
// or the exit before it goes on. The command-line test does without the fixture, since those
// daemons end before they serve anybody.
TEST_F(ZelpdTest, UnplugAndReplugTellWatchersFalseThenTrue)
{
    CountReadings(device());
    Start({"--interval", "50"});
    std::vector<std::unique_ptr<Client>> watchers;
    for (int i = 0; i < 3; ++i)
    {
        // Watcher 0 asks for connection changes only, watchers 1 and 2 for readings too, so both
        // kinds are checked.
        watchers.push_back(Watcher(i != 0));
    }
    port_->unplug();
    for (auto& w : watchers)
    {
        // NextOf skips readings from before the unplug that may still stand ahead of the event.
        EXPECT_EQ(w->NextOf("DEVICE", Scaled(10s)),
                  json({{"class", "DEVICE"}, {"connected", false}}));
    }
    // Plugged in again only after every watcher has heard false, so the true below belongs to this
    // step.
    port_->plug();
    for (auto& w : watchers)
    {
        EXPECT_EQ(w->NextOf("DEVICE", Scaled(10s)),
                  json({{"class", "DEVICE"}, {"connected", true}}));
    }
    // Readings go on after the re-plug.
    EXPECT_TRUE(watchers[1]->NextOf("READING", Scaled(5s)));
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ZelpdTest, SighupReconnects)
{
    Start();
    auto watcher = Watcher(false);
    // Counted before the signal: the number must grow, which shows that the device was asked for
    // its identity again and not merely reported as gone and back.
    const std::size_t identities = device().requestCount(zelpvdev::RequestKind::Identity);
    daemon_->Signal(SIGHUP);
    // This watcher takes no readings, so plain Next demands that the very next two lines are false
    // and then true, with nothing between.
    EXPECT_EQ(watcher->Next(Scaled(10s)), json({{"class", "DEVICE"}, {"connected", false}}));
    EXPECT_EQ(watcher->Next(Scaled(10s)), json({{"class", "DEVICE"}, {"connected", true}}));
    EXPECT_GT(device().requestCount(zelpvdev::RequestKind::Identity), identities);
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ZelpdTest, SigtermWithHundredClientsEndsWithinASecond)
{
    Start({"--max-clients", "200", "--interval", "50"});
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i)
    {
        // Of the 100 clients the 50 even ones watch, and 25 of these (0, 4, 8 and so on) take
        // readings as well; the 50 odd ones are only connected.
        clients.push_back(i % 2 == 0 ? Watcher(i % 4 == 0) : Connect());
    }
    // One request still at the device when the signal comes.
    device().setReplyShape({std::chrono::milliseconds(150), 0, {}});
    // Client 1 is odd and watches nothing, so the id "late" marks the one reply it is owed.
    clients[1]->SendLine({{"cmd", "read"}, {"id", "late"}});
    ASSERT_TRUE(device().waitFor(
        [](const zelpvdev::Log& log)
        { return !log.received.empty() && log.received.back().data == zelpvdev::Bytes{0x14}; },
        Scaled(5s)));
    EXPECT_LT(TimedStop(), Scaled(1000ms));
    // Told: the request under way answered, the watchers hear the device is
    // no longer served, everybody's connection ends.
    bool answered = false;
    for (std::size_t i = 0; i < clients.size(); ++i)
    {
        Client& c = *clients[i];
        bool toldFalse = false;
        // Next comes back empty both at the end of the connection and at its time-out; closed()
        // after the loop tells the two apart.
        while (std::optional<json> line = c.Next(Scaled(2s)))
        {
            toldFalse = toldFalse || *line == json({{"class", "DEVICE"}, {"connected", false}});
            // A line without an id yields null here, which never equals "late".
            answered = answered || line->value("id", json()) == "late";
        }
        EXPECT_TRUE(c.closed()) << "client " << i;
        // Even indexes are the watchers made above; a client that never asked to watch must not
        // get the event.
        EXPECT_EQ(toldFalse, i % 2 == 0) << "client " << i;
    }
    EXPECT_TRUE(answered);
    // The socket it made is gone and the port is free.
    EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);
    // O_NONBLOCK keeps open() from waiting for a carrier. The non-blocking flock() below fails at
    // once if another process still holds the lock.
    const int node = open("/dev/ttyACM0", O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(node, 0);
    EXPECT_EQ(flock(node, LOCK_EX | LOCK_NB), 0) << "the port is still held";
    close(node);
}

// No device, two nodes that never answer: the signal comes while the library
// waits for an identity answer, and the stop cuts that wait short.
TEST_F(ZelpdTest, SigtermWhileSearchingSilentNodesWithHundredClientsEndsWithinASecond)
{
    device().setIdentityFault(zelpvdev::IdentityFault::Silent);
    zelpvdev::VirtualPort second(1);
    second.device().setIdentityFault(zelpvdev::IdentityFault::Silent);
    // Without --port the daemon searches the nodes. No device will ever connect, so the listening
    // line is the sign that clients can come.
    daemon_ = std::make_unique<Daemon>(
        ZELPD_PATH, std::vector<std::string>{"--socket", SocketPath(), "--max-clients", "200"});
    ASSERT_TRUE(daemon_->WaitForLog("listening on", Scaled(10s))) << daemon_->Log();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 100; ++i)
    {
        // The second argument is the state the watcher expects to be told: not connected.
        clients.push_back(i % 2 == 0 ? Watcher(i % 4 == 0, false) : Connect());
    }
    // The next identity request on either node starts a probe that waits
    // for an answer.
    struct Probes
    {
        std::mutex mutex;
        std::condition_variable changed;
        int count = 0;
    };
    // Shared and copied into the observers, because the fixture's device outlives this test's
    // locals and could still call one after the body has ended.
    const auto probes = std::make_shared<Probes>();
    const auto observe = [probes](const zelpvdev::Record& record, bool sent)
    {
        // Counts only what the device received, not what it sent.
        if (!sent && record.data == zelpvdev::identityRequest())
        {
            std::lock_guard<std::mutex> lock(probes->mutex);
            ++probes->count;
            probes->changed.notify_all();
        }
    };
    device().setObserver(observe);
    second.device().setObserver(observe);
    {
        std::unique_lock<std::mutex> lock(probes->mutex);
        // Read under the lock that wait_for() releases, so no probe slips by between the reading
        // and the wait. Only a probe begun after all clients are in counts, which leaves most of
        // its answer time still to run when the signal comes.
        const int before = probes->count;
        ASSERT_TRUE(
            probes->changed.wait_for(lock, Scaled(10s), [&] { return probes->count > before; }));
    }
    EXPECT_LT(TimedStop(), Scaled(1000ms));
    for (std::size_t i = 0; i < clients.size(); ++i)
    {
        EXPECT_TRUE(clients[i]->WaitClosed(Scaled(2s))) << "client " << i;
    }
    EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);
}

// A listening socket at `path`, as systemd makes it for a .socket unit.
int ListeningSocket(const std::string& path)
{
    sockaddr_un address;
    // Zeroed first, and one byte less copied below, so that sun_path stays terminated; a longer
    // path would be cut short.
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. The caller
    // owns the descriptor, and closing it leaves the socket file at the path.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, 16), 0);
    return fd;
}

TEST_F(ZelpdTest, SocketPassedByListenFdsIsUsedAsItIs)
{
    const std::string path = *dir_ / "activated.sock";
    const int fd = ListeningSocket(path);
    // An unusual mode on purpose: if the daemon set its own 0660 here, the comparison at the end
    // would show it.
    ASSERT_EQ(chmod(path.c_str(), 0604), 0);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // --socket names another path: the passed socket wins and nothing is
    // made there.
    daemon_ = std::make_unique<Daemon>(
        ZELPD_PATH, std::vector<std::string>{"--port", "0", "--socket", SocketPath()},
        std::vector<std::string>{}, fd);
    // The daemon has its own copy; without this close the test would keep the listening socket
    // open as well.
    close(fd);
    ASSERT_TRUE(daemon_->WaitForLog("listening on a socket passed by systemd", Scaled(10s)));
    ASSERT_TRUE(daemon_->WaitForLog("connected on", Scaled(10s)));
    Client client(path);
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Next(Scaled(5s)).value_or(json())["class"], "VERSION");
    client.SendLine({{"cmd", "info"}});
    EXPECT_EQ(client.Next(Scaled(5s)).value_or(json())["serial"], "TAV0517-220042");
    EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);
    EXPECT_EQ(Stop(), 0);
    // Neither changed nor removed.
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_gid, before.st_gid);
}

TEST_F(ZelpdTest, ListenFdsForAnotherProcessIsIgnored)
{
    const std::string path = *dir_ / "other.sock";
    const int fd = ListeningSocket(path);
    // The last argument names the test's process as the one the descriptor is meant for, so the
    // daemon must pass it over and make its own socket.
    daemon_ = std::make_unique<Daemon>(
        ZELPD_PATH, std::vector<std::string>{"--port", "0", "--socket", SocketPath()},
        std::vector<std::string>{}, fd, getpid());
    close(fd);
    ASSERT_TRUE(daemon_->WaitForLog("listening on " + SocketPath(), Scaled(10s))) << daemon_->Log();
    EXPECT_EQ(Stop(), 0);
}

TEST_F(ZelpdTest, SocketItMakesHasMode0660AndTheGroupAndIsRemovedAtExit)
{
    // A group of our own that chown() may give: the effective one.
    const gid_t gid = getegid();
    // The entry lies in static storage that a later group lookup may overwrite, so its name is
    // used right away.
    const group* entry = getgrgid(gid);
    ASSERT_NE(entry, nullptr);
    Start({"--group", entry->gr_name});
    struct stat info;
    ASSERT_EQ(stat(SocketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask keeps the set-id and sticky bits too, so none of them may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0660u);
    EXPECT_EQ(info.st_gid, gid);
    EXPECT_EQ(Stop(), 0);
    EXPECT_NE(access(SocketPath().c_str(), F_OK), 0);
}

TEST_F(ZelpdTest, DefaultGroupIsTheDeviceNodesGroup)
{
    struct stat node;
    ASSERT_EQ(stat("/dev/ttyACM0", &node), 0);
    // No --group here: the group must come from the port's node.
    Start();
    struct stat info;
    ASSERT_EQ(stat(SocketPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, node.st_gid);
}

TEST_F(ZelpdTest, StaleSocketIsReplacedLiveOneAndOtherFilesAreRefused)
{
    // A socket nobody listens on.
    close(ListeningSocket(SocketPath()));
    Start();
    auto client = Connect();
    // A second daemon on the same path finds it live.
    Daemon second(ZELPD_PATH, {"--port", "0", "--socket", SocketPath()});
    // Status 1 stands for a failed start; a bad command line gives 2.
    EXPECT_EQ(second.Wait(Scaled(10s)), 1);
    EXPECT_NE(second.Log().find("listens on"), std::string::npos) << second.Log();
    client->SendLine({{"cmd", "info"}});
    EXPECT_TRUE(client->Next(Scaled(5s))) << "the first daemon's socket was taken";
    EXPECT_EQ(Stop(), 0);

    const std::string file = *dir_ / "file";
    // The temporary stream closes at the end of the statement, so the text is on file before the
    // daemon starts.
    std::ofstream(file) << "keep me";
    Daemon third(ZELPD_PATH, {"--port", "0", "--socket", file});
    EXPECT_EQ(third.Wait(Scaled(10s)), 1);
    EXPECT_NE(third.Log().find("not a socket"), std::string::npos) << third.Log();
    std::ifstream in(file);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep me");
}

TEST(ZelpdCommandLine, BadCommandLinesExitWith2)
{
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string says; // in the message
    };
    // An interval of 20 is accepted elsewhere, so 19 is the nearest bad one. The serial number
    // fails in lower case, the USB id for its trailing blank.
    const Case cases[] = {
        {{"--interval", "19"}, {}, "bad interval"},
        {{"--interval", "abc"}, {}, "bad interval"},
        {{"--port", "+1"}, {}, "bad port"},
        {{"--port", "/dev/null"}, {}, "bad port"},
        {{"--serial", "tav0517-220042"}, {}, "bad serial number --serial"},
        {{"--usb-id", "1209:0001 "}, {}, "bad USB id list --usb-id"},
        // The library ignores a malformed variable; the daemon does not.
        {{}, {"ZELP_SERIAL=TAV0517 220042"}, "ZELP_SERIAL="},
        {{}, {"ZELP_USB_IDS=1209"}, "ZELP_USB_IDS="},
        {{"--metrics", ":9101"}, {}, "bad metrics address"},
        {{"--metrics", "127.0.0.1"}, {}, "bad metrics address"},
        {{"--metrics", "::1:9101"}, {}, "bad metrics address"},
        {{"--max-clients", "0"}, {}, "bad number of clients"},
        {{"--bogus"}, {}, "unknown option"},
        {{"--socket"}, {}, "needs a value"},
        {{"extra"}, {}, "unexpected argument"},
    };
    for (const Case& c : cases)
    {
        Daemon daemon(ZELPD_PATH, c.args, c.env);
        // A case without arguments must have a variable, or env[0] would not exist.
        const std::string what = c.args.empty() ? c.env[0] : c.args[0];
        EXPECT_EQ(daemon.Wait(Scaled(10s)), 2) << what;
        EXPECT_NE(daemon.Log().find(c.says), std::string::npos) << daemon.Log();
        EXPECT_NE(daemon.Log().find("usage: zelpd"), std::string::npos) << daemon.Log();
    }
}

} // namespace
} // namespace zelpd_test
