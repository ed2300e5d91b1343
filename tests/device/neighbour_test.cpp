// Other programs' nodes: left as found after a probe, never touched while
// another program holds them (exclusive mode, lock files), kept out by the
// USB filter, and a listing without probing that opens nothing.
#include "port_fixture.h"

#include <zelp.h>

#include "test_emulator.h"

#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

// The holder processes are children of fork() in a process with threads.
extern "C" const char* __tsan_default_options()
{
    // The value goes to ThreadSanitizer when its runtime starts; without it, a child forked beside
    // running threads may be ended by the sanitizer rather than by its own code.
    return "die_after_fork=0";
}

namespace devtest
{
namespace
{

using zelpvdev::IdentityFault;
using zelpvdev::LineStart;
using zelpvdev::WithoutCapabilities;

// Another process that has a node open (without any lock), optionally in
// exclusive mode, until it is destroyed.  The child only makes system calls.
class OtherOpener
{
  public:
    // Returns only after the child has reported over the ready pipe, so when ok() is true the node
    // is already open, and exclusive if asked for. The second pipe, m_done, carries no data: its
    // closing is the signal for the child to end.
    OtherOpener(const std::string& path, bool exclusive)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(m_done, O_CLOEXEC) != 0)
        {
            return;
        }
        m_pid = fork();
        if (m_pid == 0)
        {
            close(ready[0]);
            // The child has to drop its copy of the write end. Otherwise its own read below would
            // never see end of file, and the destructor would wait for it forever.
            close(m_done[1]);
            const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // The exclusive mode is set only after a successful open and only when asked for; a
            // failure of either step sends 'n'.
            const char ok = fd != -1 && (!exclusive || ioctl(fd, TIOCEXCL) == 0) ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            // Blocks with the node still open until the parent closes its end of m_done. The
            // parent's death closes that end too, so the child does not outlive the test process
            // for long.
            char byte;
            (void)!read(m_done[0], &byte, 1);
            // Leaves without running exit handlers or flushing stdio buffers, which are copies of
            // the parent's and would otherwise be worked off twice.
            _exit(0);
        }
        // With the parent's write end closed, a child that dies before reporting gives end of file
        // here instead of a read that never returns.
        close(ready[1]);
        char ok = 'n';
        m_ok = m_pid > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    ~OtherOpener()
    {
        // The write end goes before the wait, because its closing is what lets the child leave;
        // waiting first would deadlock. Once waitpid returns, the child's descriptor is closed and
        // the node is no longer held by it.
        close(m_done[1]);
        close(m_done[0]);
        if (m_pid > 0)
        {
            waitpid(m_pid, nullptr, 0);
        }
    }
    OtherOpener(const OtherOpener&) = delete;
    OtherOpener& operator=(const OtherOpener&) = delete;
    bool ok() const { return m_ok; }
    pid_t pid() const { return m_pid; }

  private:
    // Stays -1 when a pipe or the fork fails. ok() is then false, and the destructor has no child
    // to wait for.
    pid_t m_pid = -1;
    int m_done[2] = {-1, -1};
    bool m_ok = false;
};

std::string LockFilePath(int node)
{
    return "/run/lock/LCK..ttyACM" + std::to_string(node);
}

// The stream is flushed and closed when the function returns, so the library finds the whole
// content in its next search. An older file of the same name is cut to nothing first.
void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Describes the latest search, so a test calls it before it starts another one. The size has to be
// filled in first, since the library refuses a record that is too small.
ZELP_SEARCH_DETAILS SearchDetails()
{
    ZELP_SEARCH_DETAILS details{};
    details.nSize = sizeof(details);
    EXPECT_EQ(ZELPGetSearchDetails(&details), 1);
    return details;
}

// The call returns 1 for a node that exists in whatever state, busy and filtered ones included;
// the outcome of the probe is in Info.nState.
ZELP_PORT_DETAILS Probe(int node)
{
    ZELP_PORT_DETAILS port{};
    port.nSize = sizeof(port);
    EXPECT_EQ(ZELPProbePort(node, &port), 1);
    return port;
}

// Every test here starts and ends without a USB filter and without lock files.
class Neighbour : public PortTest
{
  protected:
    void SetUp() override
    {
        // A skip in the base class returns only from the base's SetUp, so it has to be asked for
        // here before the library is used.
        PortTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(ZELPSetUsbFilter(nullptr));
    }
    void TearDown() override
    {
        // The port is closed before the filter and the lock files go. googletest runs this also
        // after a skipped SetUp, hence the check for the private folder below. The loop covers
        // nodes 0 to 3; a test that writes a lock file for a higher node has to widen it.
        PortTest::TearDown();
        ZELPSetUsbFilter(nullptr);
        // Only the private lock folder of zelp-ns, never the machine's.
        for (int node = 0; node < 4 && zelpvdev::privateDevAvailable(); ++node)
            unlink(LockFilePath(node).c_str());
    }
};

// --- left as found ----------------------------------------------------------

enum class Asker
{
    Search,
    Listing,
    ProbePort
};

struct LeftAsFoundCase
{
    // Becomes the last part of the test's name, so it must be unique within the suite and made of
    // characters googletest allows there.
    const char* name;
    IdentityFault fault;
    Asker asker;
};

// googletest finds this by argument lookup and prints the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const LeftAsFoundCase& c, std::ostream* os)
{
    *os << c.name;
}

class LeftAsFound : public Neighbour, public ::testing::WithParamInterface<LeftAsFoundCase>
{
};

// Runs one faulty answer through one of the three ways to ask a node, then checks that the probe
// really happened on a raw line and that it left neither changed settings nor an open descriptor.
TEST_P(LeftAsFound, ANodeThatIsNotKeptGetsItsExactSettingsBack)
{
    const LeftAsFoundCase& c = GetParam();
    auto& port = Plug(0, LineStart::AcmDefault);
    port.device().setIdentityFault(c.fault);
    // What the line looked like while the identity request arrived.
    tcflag_t lflagAtRequest = ~0u;
    port.device().setInterceptor(
        [&port, &lflagAtRequest](const Bytes& request) -> std::optional<Bytes>
        {
            // lflagAtRequest starts with all bits set, so the later check for 0 also fails when no
            // identity request ever came through here.
            if (zelpvdev::classify(request) == zelpvdev::RequestKind::Identity)
                lflagAtRequest = port.lineSettings().c_lflag;
            return std::nullopt;
        });
    const termios before = port.lineSettings();
    // A probe works with c_lflag 0. Had the node started that way, settings left behind by the
    // probe could not be told from restored ones.
    ASSERT_NE(before.c_lflag, 0u) << "the node must start cooked";

    switch (c.asker)
    {
    case Asker::Search:
        EXPECT_EQ(FindDevice(-1), 0);
        break;
    case Asker::Listing:
    {
        ZELP_PORT_INFO ports[2];
        ASSERT_EQ(ZELPListPorts(ports, 2, ZELP_LIST_PROBE), 1);
        EXPECT_EQ(ports[0].nState, ZELP_PORT_OTHER);
        break;
    }
    case Asker::ProbePort:
        EXPECT_EQ(Probe(0).Info.nState, ZELP_PORT_OTHER);
        break;
    }
    // Shows that the node was really asked, and asked once: without a request, unchanged settings
    // would prove nothing about restoring them.
    ASSERT_EQ(port.device().requestCount(zelpvdev::RequestKind::Identity), 1u);
    // What the node sent is not the connection's identity: the identity
    // calls still show none.
    MODEL_INFORMATION model{};
    HW_INFORMATION hardware{};
    ZELPGetDeviceInformation(&model);
    ZELPGetHWInformation(&hardware);
    EXPECT_EQ(model.chModel1, 0);
    EXPECT_EQ(model.chModel2, 0);
    EXPECT_EQ(model.chModel3, 0);
    EXPECT_EQ(model.nModel5, 0);
    EXPECT_EQ(hardware.nHW1 + hardware.nHW2 + hardware.nHW3, 0);
    EXPECT_EQ(lflagAtRequest, 0u) << "the probe asked on a raw line";
    EXPECT_TRUE(SameLine(port.lineSettings(), before)) << "the node's settings were not restored";
    // The links in /proc/self/fd name the pty slave, so the slave's path is compared here and not
    // the path of the node.
    EXPECT_EQ(FdsReferringTo(port.slavePath()), 0);
}

// The search meets a silent, a wrong and a short answer. Listing and single probe each meet
// silence and one unusable answer of another kind, so five faults are spread over the three ways
// to ask.
INSTANTIATE_TEST_SUITE_P(
    Probes, LeftAsFound,
    ::testing::Values(
        LeftAsFoundCase{"SilentBySearch", IdentityFault::Silent, Asker::Search},
        LeftAsFoundCase{"WrongBySearch", IdentityFault::WrongSignature, Asker::Search},
        LeftAsFoundCase{"ShortBySearch", IdentityFault::Short63, Asker::Search},
        LeftAsFoundCase{"SilentByListing", IdentityFault::Silent, Asker::Listing},
        LeftAsFoundCase{"WrongByListing", IdentityFault::Garbage, Asker::Listing},
        LeftAsFoundCase{"SilentByProbePort", IdentityFault::Silent, Asker::ProbePort},
        LeftAsFoundCase{"WrongByProbePort", IdentityFault::LowerCase, Asker::ProbePort}),
    [](const ::testing::TestParamInfo<LeftAsFoundCase>& info) { return info.param.name; });

// The counterpart of the restoring tests: a port that answers correctly is kept open and stays
// raw, so the old settings must not come back while it is connected.
TEST_F(Neighbour, TheKeptPortKeepsTheLibrarysSettings)
{
    Plug(0, LineStart::AcmDefault);
    ASSERT_EQ(FindDevice(-1), 1);
    EXPECT_EQ(ports_[0]->lineSettings().c_lflag, 0u);
}

// --- exclusive mode ---------------------------------------------------------

TEST_F(Neighbour, ANodeInExclusiveModeIsNeverTouchedAndTheNextNodeIsConnected)
{
    if (kUnderQemu)
        GTEST_SKIP() << "qemu-user does not pass TIOCGEXCL on every target (ENOSYS): the mode "
                        "is unknown there and the node is probed as before";
    // The held node has the lower number, so a search of all nodes has to pass over it to get to
    // the device on node 1.
    auto& held = Plug(0, LineStart::AcmDefault);
    auto& device = Plug(1);
    const termios before = held.lineSettings();
    OtherOpener holder(held.path(), true);
    ASSERT_TRUE(holder.ok());

    // Also as root, whose open passes exclusive mode.
    EXPECT_EQ(FindDevice(-1), 1);
    EXPECT_STREQ(g_szDevicePath, "/dev/ttyACM1");
    // The connection to node 1 has to end before node 0 is searched by itself, so that the next
    // result describes node 0 alone.
    DeviceClose();
    device.device().clearLog();

    // Alone, the node is named busy, with the process that set the mode.
    EXPECT_EQ(FindDevice(0), 0);
    const ZELP_SEARCH_DETAILS details = SearchDetails();
    EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_BUSY);
    EXPECT_EQ(details.Status.nPort, 0);
    EXPECT_EQ(details.nHolderKind, ZELP_HOLDER_EXCLUSIVE);
    // The exclusive mode was set by the forked child, so its pid is expected here and not that of
    // the test process.
    EXPECT_EQ(details.nHolderPid, holder.pid());

    const ZELP_PORT_DETAILS port = Probe(0);
    EXPECT_EQ(port.Info.nState, ZELP_PORT_BUSY);
    EXPECT_EQ(port.nHolderKind, ZELP_HOLDER_EXCLUSIVE);
    EXPECT_EQ(port.nHolderPid, holder.pid());
    EXPECT_EQ(port.Info.nHolderPid, holder.pid());

    // Covers all calls above together: the search of all nodes, the search of node 0 and the
    // single probe.
    EXPECT_EQ(held.device().receivedBytes(), 0u) << "a byte reached the node in exclusive mode";
    EXPECT_TRUE(SameLine(held.lineSettings(), before)) << "its settings were changed";
}

// --- lock files ---------------------------------------------------------------

struct LockFileCase
{
    const char* name;
    // A function and not a string, so that getpid() is asked while the test runs, in the process
    // that is compared with the holder later.
    std::function<std::string()> content;
    // True when the content names a running process. The test then expects that process to be
    // itself, so a case with another live pid would fail.
    bool holds;
};

void PrintTo(const LockFileCase& c, std::ostream* os)
{
    *os << c.name;
}

class LockFiles : public Neighbour, public ::testing::WithParamInterface<LockFileCase>
{
};

// A pid above any pid_max: it never runs.
constexpr long kDeadPid = 2147483000L;

// Writes one form of lock file for node 0 before any search. A form that holds must give a busy
// node in the search and in both kinds of listing, with no byte written; any other form must let
// the search connect.
TEST_P(LockFiles, ALiveLockFileKeepsTheLibraryOffItsNode)
{
    const LockFileCase& c = GetParam();
    auto& port = Plug(0);
    WriteFile(LockFilePath(0), c.content());

    EXPECT_EQ(FindDevice(-1), c.holds ? 0 : 1);
    if (c.holds)
    {
        EXPECT_EQ(port.device().receivedBytes(), 0u) << "a byte reached the locked node";
        const ZELP_SEARCH_DETAILS details = SearchDetails();
        EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_BUSY);
        EXPECT_EQ(details.nHolderKind, ZELP_HOLDER_LOCK_FILE);
        // The file names the test process itself and the node still counts as held: our own pid in
        // a file the library did not write is no exemption.
        EXPECT_EQ(details.nHolderPid, getpid());
        // Asking for a probe must not override the lock file, so both kinds of listing have to
        // give the same state and holder.
        for (int flags : {0, static_cast<int>(ZELP_LIST_PROBE)})
        {
            ZELP_PORT_DETAILS listed[1] = {};
            listed[0].nSize = sizeof(listed[0]);
            ASSERT_EQ(ZELPListPortDetails(listed, 1, flags), 1);
            EXPECT_EQ(listed[0].Info.nState, ZELP_PORT_BUSY) << "flags " << flags;
            EXPECT_EQ(listed[0].nHolderKind, ZELP_HOLDER_LOCK_FILE);
            EXPECT_EQ(listed[0].Info.nHolderPid, getpid());
        }
        EXPECT_EQ(port.device().receivedBytes(), 0u) << "the listing wrote to the locked node";
    }
}

// The first four forms name this process as a lock text, the same with more text behind it, a bare
// number without a newline, and raw bytes. The last three name no running process and so do not
// hold the node.
INSTANTIATE_TEST_SUITE_P(
    Forms, LockFiles,
    ::testing::Values(LockFileCase{"Hdb", [] { return zelpvdev::HdbLockText(getpid()); }, true},
                      LockFileCase{
                          "HdbWithMoreFields",
                          [] { return zelpvdev::HdbLockText(getpid()) + "minicom user\n"; }, true},
                      LockFileCase{"PlainNumber", [] { return std::to_string(getpid()); }, true},
                      LockFileCase{"Binary",
                                   []
                                   {
                                       // The binary form is the pid as four bytes in the machine's
                                       // order: pid 1234 is D2 04 00 00 on a little-endian
                                       // machine. The length is given explicitly because the
                                       // string would otherwise end at the first zero byte.
                                       const std::int32_t pid = getpid();
                                       return std::string(reinterpret_cast<const char*>(&pid),
                                                          sizeof(pid));
                                   },
                                   true},
                      LockFileCase{"Stale", [] { return zelpvdev::HdbLockText(kDeadPid); }, false},
                      LockFileCase{"NoNumber", [] { return std::string("locked\n"); }, false},
                      LockFileCase{"Empty", [] { return std::string(); }, false}),
    [](const ::testing::TestParamInfo<LockFileCase>& info) { return info.param.name; });

TEST_F(Neighbour, TheKeptPortHasALockFileOfOurOwnUntilItCloses)
{
    Plug(1);
    ASSERT_EQ(FindDevice(-1), 1);
    struct stat info;
    ASSERT_EQ(stat(LockFilePath(1).c_str(), &info), 0) << "no lock file while connected";
    EXPECT_EQ(zelpvdev::ReadWholeFile(LockFilePath(1)), zelpvdev::HdbLockText(getpid()));
    // The mask drops the file type bits. With mode 0644 other users' programs can read who holds
    // the port, but only the owner can write the file.
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    DeviceClose();
    EXPECT_NE(stat(LockFilePath(1).c_str(), &info), 0) << "the lock file outlived the port";
}

TEST_F(Neighbour, AStaleLockFileIsReplacedAndAnotherUsersStaleFileIsLeft)
{
    // First half: the stale file belongs to this process's user, so the library may replace it and
    // write its own in the same place.
    Plug(0);
    WriteFile(LockFilePath(0), zelpvdev::HdbLockText(kDeadPid));
    ASSERT_EQ(FindDevice(-1), 1);
    EXPECT_EQ(zelpvdev::ReadWholeFile(LockFilePath(0)), zelpvdev::HdbLockText(getpid()));
    DeviceClose();

    // Another user's stale file in the sticky folder of a third user (as
    // /run/lock is root's for an ordinary user): connected without a lock
    // file of our own, the other file left as it is.
    WriteFile(LockFilePath(0), zelpvdev::HdbLockText(kDeadPid));
    // In a sticky folder a file can be removed by its owner, by the folder's owner or by a
    // privileged process. Both owners are therefore changed, and the capabilities dropped below,
    // so that none of the three applies to the library.
    if (chown(LockFilePath(0).c_str(), 65534, 65534) != 0 || chown("/run/lock", 65533, 65533) != 0)
        GTEST_SKIP() << "cannot give the files to other users here: " << std::strerror(errno);
    {
        // Lives only in this block: the folder's owner can be set back after it only with the
        // capabilities in place again.
        WithoutCapabilities dropped;
        ASSERT_TRUE(dropped.ok());
        EXPECT_EQ(FindDevice(-1), 1);
        // Checked while connected and again after closing, since the file could be lost either
        // when the library takes the port or when it cleans up.
        EXPECT_EQ(zelpvdev::ReadWholeFile(LockFilePath(0)), zelpvdev::HdbLockText(kDeadPid));
        DeviceClose();
        EXPECT_EQ(zelpvdev::ReadWholeFile(LockFilePath(0)), zelpvdev::HdbLockText(kDeadPid))
            << "another user's file went";
    }
    EXPECT_EQ(chown("/run/lock", 0, 0), 0);
}

// --- the lockless opener --------------------------------------------------------

TEST_F(Neighbour, ASilentNodeIsExplainedByAProcessThatHasItOpen)
{
    auto& quiet = Plug(0);
    quiet.device().setForeign(true);
    auto& eaten = Plug(1);
    eaten.device().setForeign(true);
    // Opened without exclusive mode or a lock, so nothing marks the node as busy and it is still
    // probed.
    OtherOpener opener(eaten.path(), false);
    ASSERT_TRUE(opener.ok());

    EXPECT_EQ(FindDevice(-1), 0);
    ZELP_SEARCH_DETAILS details = SearchDetails();
    EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_NO_ANSWER);
    EXPECT_EQ(details.Status.nSilent, 2);
    // Both nodes are silent and node 0 has the lower number, yet node 1 is reported, because an
    // opener gives a reason for the silence.
    EXPECT_EQ(details.Status.nPort, 1) << "the node with an opener says more";
    EXPECT_EQ(details.nHolderKind, ZELP_HOLDER_OPEN);
    EXPECT_EQ(details.nHolderPid, opener.pid());

    ZELP_PORT_DETAILS listed[2] = {};
    listed[0].nSize = sizeof(listed[0]);
    ASSERT_EQ(ZELPListPortDetails(listed, 2, ZELP_LIST_PROBE), 2);
    // An opener explains a silent node but does not change its state: both nodes are OTHER and
    // only the holder fields differ.
    EXPECT_EQ(listed[0].Info.nState, ZELP_PORT_OTHER);
    EXPECT_EQ(listed[0].nHolderKind, ZELP_HOLDER_NONE);
    EXPECT_EQ(listed[1].Info.nState, ZELP_PORT_OTHER);
    EXPECT_EQ(listed[1].nHolderKind, ZELP_HOLDER_OPEN);
    EXPECT_EQ(listed[1].nHolderPid, opener.pid());
    EXPECT_EQ(listed[1].Info.nHolderPid, 0) << "the old field names holders of busy nodes only";
    const ZELP_PORT_DETAILS probed = Probe(1);
    EXPECT_EQ(probed.nHolderKind, ZELP_HOLDER_OPEN);
    EXPECT_EQ(probed.nHolderPid, opener.pid());
}

// --- the listing that opens nothing ---------------------------------------------

// Watches the pty slaves behind the nodes for opens.
class OpenWatch
{
  public:
    // Non-blocking, because Opens() reads until the queue is empty; a blocking descriptor would
    // hang there when no event is left.
    OpenWatch() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenWatch() { close(m_fd); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    // Only opens raise this event. Reading a node's status or asking for access rights does not,
    // so the library may do both under watch.
    bool Add(const std::string& path) const
    {
        return inotify_add_watch(m_fd, path.c_str(), IN_OPEN) != -1;
    }
    // Empties the queue, so a second call counts only the opens since the first one.
    int Opens() const
    {
        // The events are read in place through a cast, so the buffer needs their alignment.
        alignas(inotify_event) char buffer[4096];
        int opens = 0;
        ssize_t n;
        while ((n = read(m_fd, buffer, sizeof(buffer))) > 0)
        {
            for (ssize_t off = 0; off < n;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + off);
                opens += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                // Events have different lengths: a header and then len bytes of name. A watch on a
                // single file gives no name, so the step is then just the header's 16 bytes.
                off += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

  private:
    int m_fd;
};

TEST_F(Neighbour, AListingWithoutProbingOpensNoNode)
{
    auto& free = Plug(0, LineStart::Raw);
    auto& locked = Plug(1, LineStart::Raw);
    auto& unopenable = Plug(2, LineStart::Raw);
    auto& lockFile = Plug(3, LineStart::Raw);
    const int holder = open(locked.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_NE(holder, -1);
    // An flock belongs to the open file and not to the process, so it stands against the library
    // although both run in the same process.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    ASSERT_EQ(chmod(unopenable.slavePath().c_str(), 0), 0);
    WriteFile(LockFilePath(3), zelpvdev::HdbLockText(getpid()));
    // Created after the holder's own open, which would otherwise be counted as one made by the
    // listing.
    OpenWatch watch;
    for (auto* port : {&free, &locked, &unopenable, &lockFile})
        ASSERT_TRUE(watch.Add(port->slavePath()));
    // Mode 0 does not stop a process with root's capabilities; node 2 is unopenable only once they
    // are dropped.
    WithoutCapabilities dropped;
    ASSERT_TRUE(dropped.ok());

    ZELP_PORT_DETAILS listed[4] = {};
    listed[0].nSize = sizeof(listed[0]);
    ASSERT_EQ(ZELPListPortDetails(listed, 4, 0), 4);
    ZELP_PORT_INFO ports[4];
    ASSERT_EQ(ZELPListPorts(ports, 4, 0), 4);
    EXPECT_EQ(watch.Opens(), 0) << "the listing opened a node";
    close(holder);

    // The index is also the node number: 0 is free, 1 is locked with flock, 2 has no permissions
    // and 3 has a lock file.
    const int states[4] = {ZELP_PORT_NOT_PROBED, ZELP_PORT_BUSY, ZELP_PORT_NO_ACCESS,
                           ZELP_PORT_BUSY};
    const int kinds[4] = {ZELP_HOLDER_NONE, ZELP_HOLDER_LOCK, ZELP_HOLDER_NONE,
                          ZELP_HOLDER_LOCK_FILE};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(listed[i].nSize, static_cast<int>(sizeof(ZELP_PORT_DETAILS)));
        EXPECT_EQ(listed[i].Info.nState, states[i]) << listed[i].Info.szPath;
        EXPECT_EQ(ports[i].nState, states[i]) << ports[i].szPath;
        EXPECT_EQ(listed[i].nHolderKind, kinds[i]) << listed[i].Info.szPath;
    }
    EXPECT_EQ(listed[1].nHolderPid, getpid());
    EXPECT_EQ(listed[2].Info.nError, EACCES);
    EXPECT_EQ(listed[3].nHolderPid, getpid());
}

// --- sized records -----------------------------------------------------------

TEST_F(Neighbour, SizedRecordsFillNoMoreThanTheCallerKnows)
{
    Plug(0);
    Plug(1);
    // There is no node 5, so the search leaves a known result, NO_NODE, for the size checks below
    // to read.
    FindDevice(5);

    ZELP_SEARCH_DETAILS small{};
    small.nSize = ZELP_SEARCH_DETAILS_SIZE_1 - 1;
    EXPECT_EQ(ZELPGetSearchDetails(&small), 0);
    EXPECT_EQ(ZELPGetSearchDetails(nullptr), 0);
    struct
    {
        ZELP_SEARCH_DETAILS details;
        int after;
    } larger{};
    // Claims more room than the library's record has. The library must fill its own part, put its
    // own size into nSize and leave the int behind it alone.
    larger.details.nSize = sizeof(larger);
    larger.after = 0x5A5A5A5A;
    ASSERT_EQ(ZELPGetSearchDetails(&larger.details), 1);
    EXPECT_EQ(larger.details.nSize, static_cast<int>(sizeof(ZELP_SEARCH_DETAILS)));
    EXPECT_EQ(larger.details.Status.nResult, ZELP_SEARCH_NO_NODE);
    EXPECT_EQ(larger.after, 0x5A5A5A5A);

    // A caller's larger record is the distance between listed records.
    struct Wider
    {
        ZELP_PORT_DETAILS details;
        int after;
    } wide[2] = {};
    wide[0].details.nSize = sizeof(Wider);
    wide[0].after = wide[1].after = 0x5A5A5A5A;
    ASSERT_EQ(ZELPListPortDetails(&wide[0].details, 2, 0), 2);
    // The second record is found here only if the library stepped by the caller's size; a step of
    // its own record size would have put it partly over wide[0].after.
    EXPECT_EQ(wide[1].details.Info.nPort, 1);
    EXPECT_EQ(wide[1].details.nSize, static_cast<int>(sizeof(ZELP_PORT_DETAILS)));
    EXPECT_EQ(wide[0].after, 0x5A5A5A5A);
    EXPECT_EQ(wide[1].after, 0x5A5A5A5A);

    ZELP_PORT_DETAILS port{};
    port.nSize = ZELP_PORT_DETAILS_SIZE_1 - 4;
    // These two calls refuse a record with -1 because 0 already has a meaning: no nodes in the
    // listing, no such node in the probe.
    EXPECT_EQ(ZELPListPortDetails(&port, 1, 0), -1);
    EXPECT_EQ(ZELPProbePort(0, &port), -1);
    EXPECT_EQ(ZELPProbePort(0, nullptr), -1);
    // A null array with no room is allowed and only counts the nodes.
    EXPECT_EQ(ZELPListPortDetails(nullptr, 0, 0), 2);
    port.nSize = sizeof(port);
    EXPECT_EQ(ZELPProbePort(7, &port), 0) << "no node 7";
}

// --- the USB filter ------------------------------------------------------------

struct FilterText
{
    const char* text;
    bool valid;
};

// Streaming a null char pointer is undefined, so the null case is printed as a word.
void PrintTo(const FilterText& c, std::ostream* os)
{
    *os << '"' << (c.text == nullptr ? "(null)" : c.text) << '"';
}

class FilterLists : public Neighbour, public ::testing::WithParamInterface<FilterText>
{
};

// A malformed list is refused and leaves the filter as it was: the node
// without USB ids stays filtered.
TEST_P(FilterLists, AreTakenOrRefusedWhole)
{
    const FilterText& c = GetParam();
    auto& port = Plug(0);
    ASSERT_TRUE(ZELPSetUsbFilter("1209:0001"));
    // A taken list and a refused one both leave this node filtered, so the return value is what
    // tells them apart; the search below tells a cleared filter from a standing one.
    EXPECT_EQ(ZELPSetUsbFilter(c.text), c.valid);
    const bool cleared = c.valid && (c.text == nullptr || c.text[0] == '\0');
    EXPECT_EQ(FindDevice(-1), cleared ? 1 : 0);
    if (!cleared)
    {
        EXPECT_EQ(port.device().receivedBytes(), 0u) << "a filtered node was opened";
        EXPECT_EQ(SearchDetails().Status.nResult, ZELP_SEARCH_FILTERED);
    }
}

// Joins count different pairs with commas: 2 gives "1209:0000,1209:0001". With the comma and the
// final zero a pair takes at most 11 bytes for the counts used here, and the buffer has 16.
std::string ManyPairs(int count)
{
    std::string list;
    for (int i = 0; i < count; ++i)
    {
        char pair[16];
        snprintf(pair, sizeof(pair), "%s1209:%04x", i == 0 ? "" : ",", i);
        list += pair;
    }
    return list;
}
// The test parameters keep only pointers into these two strings, so they must live as long as the
// tests. They mark the limit: 64 pairs are taken and 65 refused.
const std::string kMaxPairs = ManyPairs(64);
const std::string kTooManyPairs = ManyPairs(65);

// The refused texts have a missing half, an empty item at either end or in the middle, a blank,
// another or no separator, a wrong number of digits, a digit that is not hexadecimal, a prefix, or
// one pair too many.
INSTANTIATE_TEST_SUITE_P(
    Texts, FilterLists,
    ::testing::Values(FilterText{nullptr, true}, FilterText{"", true},
                      FilterText{"1209:0002", true}, FilterText{"1209:0001,1209:0002", true},
                      FilterText{"ABCD:ef01", true}, FilterText{kMaxPairs.c_str(), true},
                      FilterText{"1209", false}, FilterText{"1209:", false},
                      FilterText{"1209:0001,", false}, FilterText{",1209:0001", false},
                      FilterText{"1209:0001,,1209:0002", false}, FilterText{"1209:0001 ", false},
                      FilterText{" 1209:0001", false}, FilterText{"1209: 0001", false},
                      FilterText{"12090001", false}, FilterText{"1209:00011", false},
                      FilterText{"209:0001", false}, FilterText{"g209:0001", false},
                      FilterText{"1209;0001", false}, FilterText{"0x1209:0001", false},
                      FilterText{kTooManyPairs.c_str(), false}));

TEST_F(Neighbour, UnderAFilterANodeWithoutUsbIdsIsNeverOpened)
{
    auto& port = Plug(0);
    OpenWatch watch;
    ASSERT_TRUE(watch.Add(port.slavePath()));
    ASSERT_TRUE(ZELPSetUsbFilter("1209:0001"));

    EXPECT_EQ(FindDevice(-1), 0);
    EXPECT_EQ(DoFindDevice(0), 0);
    ZELP_SEARCH_DETAILS details = SearchDetails();
    EXPECT_EQ(details.Status.nResult, ZELP_SEARCH_FILTERED);
    // A filtered node is still counted and named, so a caller can tell it from a machine without
    // any node.
    EXPECT_EQ(details.Status.nPort, 0);
    EXPECT_EQ(details.Status.nNodes, 1);
    EXPECT_EQ(details.nFiltered, 1);
    for (int flags : {0, static_cast<int>(ZELP_LIST_PROBE)})
    {
        ZELP_PORT_INFO ports[1];
        ASSERT_EQ(ZELPListPorts(ports, 1, flags), 1);
        EXPECT_EQ(ports[0].nState, ZELP_PORT_FILTERED) << "flags " << flags;
    }
    EXPECT_EQ(Probe(0).Info.nState, ZELP_PORT_FILTERED);
    // Counts over both searches, both listings and the probe; none of them may open the node even
    // for a moment.
    EXPECT_EQ(watch.Opens(), 0) << "a filtered node was opened";
    EXPECT_EQ(port.device().receivedBytes(), 0u);

    ASSERT_TRUE(ZELPSetUsbFilter(""));
    // The same node now connects, which shows that the filter alone had kept it out.
    EXPECT_EQ(FindDevice(-1), 1);
}

} // namespace
} // namespace devtest
