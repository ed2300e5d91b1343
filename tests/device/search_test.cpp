// What a search saw (ZELPGetSearchStatus) and the node listing
// (ZELPListPorts), on nodes that are absent, cannot be opened, are held by
// another open, stay silent, answer wrongly, or hold the device.
#include "port_fixture.h"

#include <zelp.h>

#include <sys/file.h>
#include <sys/stat.h>

#include <cstring>
#include <functional>

namespace devtest
{
namespace
{

using zelpvdev::WithoutCapabilities;

// A node with no permission for anyone (the pty slave behind it).
void MakeUnopenable(zelpvdev::VirtualPort& port)
{
    // Keeps out only a process without root's capabilities, so the tests that use this also create
    // a WithoutCapabilities before they call the library.
    ASSERT_EQ(chmod(port.slavePath().c_str(), 0), 0) << std::strerror(errno);
}

// Holds an exclusive lock on the node through an open of its own.
class Holder
{
  public:
    // The lock belongs to this open of the node and not to the process, so the library's attempts
    // in the same process meet it as they would meet another program's.
    explicit Holder(const std::string& path)
        : m_fd(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC))
    {
        // A constructor cannot use the ASSERT forms, which return from the function; a failed open
        // is recorded and the test goes on.
        EXPECT_NE(m_fd, -1);
        EXPECT_EQ(flock(m_fd, LOCK_EX | LOCK_NB), 0);
    }
    ~Holder() { close(m_fd); }

  private:
    int m_fd;
};

enum class Kind
{
    Device,
    Unopenable,
    Busy,
    Silent,
    WrongAnswer
};

struct SearchCase
{
    const char* name;
    // Node numbers with what is plugged in there; the numbers need not follow each other.
    std::vector<std::pair<int, Kind>> nodes;
    int port; // searched: -1 all
    // nPasses is not compared with this record, because the count runs on from search to search.
    ZELP_SEARCH_STATUS expected;
};

void PrintTo(const SearchCase& c, std::ostream* os)
{
    *os << c.name;
}

class SearchStatus : public PortTest, public ::testing::WithParamInterface<SearchCase>
{
};

// The expected order is found, no access, busy, no answer, no node. With node 0 silent, 1 busy and
// 4 unopenable, the result is NO_ACCESS with port 4 and EACCES, although 4 is the highest number;
// the counters still show one node of each kind.
TEST_P(SearchStatus, NamesTheLikeliestReason)
{
    const SearchCase& c = GetParam();
    // Keeps the locks until the test ends. The holders are held by pointer because a copied Holder
    // would close the shared descriptor when the first copy is destroyed.
    std::vector<std::unique_ptr<Holder>> holders;
    for (const auto& [node, kind] : c.nodes)
    {
        auto& port = Plug(node, zelpvdev::LineStart::Raw);
        switch (kind)
        {
        case Kind::Unopenable:
            MakeUnopenable(port);
            break;
        case Kind::Busy:
            holders.push_back(std::make_unique<Holder>(port.path()));
            break;
        case Kind::Silent:
            port.device().setForeign(true);
            break;
        case Kind::WrongAnswer:
            port.device().setIdentityFault(zelpvdev::IdentityFault::WrongSignature);
            break;
        case Kind::Device:
            break;
        }
    }
    // Comes after all nodes are set up and before the search, so that an unopenable node gives
    // EACCES also when the tests run as root.
    WithoutCapabilities dropped;
    ASSERT_TRUE(dropped.ok());
    // Earlier tests in the same process have added passes, so only the difference to this first
    // reading can be checked.
    ZELP_SEARCH_STATUS earlier{};
    ZELPGetSearchStatus(&earlier);
    // The return value is left out on purpose of the comparison: nResult below says whether a
    // device was found.
    FindDevice(c.port);
    ZELP_SEARCH_STATUS s{};
    ASSERT_EQ(ZELPGetSearchStatus(&s), 1);
    EXPECT_EQ(s.nPasses, earlier.nPasses + 1) << "one pass more";
    const ZELP_SEARCH_STATUS& e = c.expected;
    EXPECT_EQ(s.nResult, e.nResult);
    EXPECT_EQ(s.nPort, e.nPort);
    EXPECT_EQ(s.nError, e.nError);
    EXPECT_EQ(s.nNodes, e.nNodes);
    EXPECT_EQ(s.nNoAccess, e.nNoAccess);
    EXPECT_EQ(s.nBusy, e.nBusy);
    EXPECT_EQ(s.nSilent, e.nSilent);
    EXPECT_EQ(s.nWrongAnswer, e.nWrongAnswer);
}

// Expected status: result, port, errno, nodes, no access, busy, silent, wrong
// (the pass count is checked on its own).
INSTANTIATE_TEST_SUITE_P(
    Passes, SearchStatus,
    ::testing::Values(
        SearchCase{"NoNode", {}, -1, {ZELP_SEARCH_NO_NODE, -1, 0, 0, 0, 0, 0, 0, 0}},
        SearchCase{"GivenNodeAbsent",
                   {{1, Kind::Device}},
                   0,
                   {ZELP_SEARCH_NO_NODE, -1, 0, 0, 0, 0, 0, 0, 0}},
        SearchCase{"Unopenable",
                   {{2, Kind::Unopenable}},
                   -1,
                   {ZELP_SEARCH_NO_ACCESS, 2, EACCES, 1, 1, 0, 0, 0, 0}},
        SearchCase{"Busy", {{0, Kind::Busy}}, -1, {ZELP_SEARCH_BUSY, 0, 0, 1, 0, 1, 0, 0, 0}},
        SearchCase{
            "Silent", {{0, Kind::Silent}}, -1, {ZELP_SEARCH_NO_ANSWER, 0, 0, 1, 0, 0, 1, 0, 0}},
        SearchCase{"WrongAnswer",
                   {{3, Kind::WrongAnswer}},
                   -1,
                   {ZELP_SEARCH_NO_ANSWER, 3, 0, 1, 0, 0, 0, 1, 0}},
        SearchCase{"UnopenableBeforeBusyBeforeSilent",
                   {{0, Kind::Silent}, {1, Kind::Busy}, {4, Kind::Unopenable}},
                   -1,
                   {ZELP_SEARCH_NO_ACCESS, 4, EACCES, 3, 1, 1, 1, 0, 0}},
        SearchCase{"BusyBeforeWrongAnswer",
                   {{0, Kind::WrongAnswer}, {1, Kind::Busy}},
                   -1,
                   {ZELP_SEARCH_BUSY, 1, 0, 2, 0, 1, 0, 1, 0}},
        SearchCase{"FoundBehindTheOthers",
                   {{0, Kind::Busy}, {1, Kind::Silent}, {2, Kind::Device}},
                   -1,
                   {ZELP_SEARCH_FOUND, 2, 0, 3, 0, 1, 1, 0, 0}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

using Listing = PortTest;

// One node of each state that can be told without a probe, plus a foreign one, which must look the
// same as the device as long as nothing is asked.
TEST_F(Listing, DescribesEveryNodeAndWritesNothingWithoutProbing)
{
    auto& device = Plug(0, zelpvdev::LineStart::Raw);
    auto& busy = Plug(1, zelpvdev::LineStart::Raw);
    auto& unopenable = Plug(2, zelpvdev::LineStart::Raw);
    auto& foreign = Plug(5, zelpvdev::LineStart::Raw);
    foreign.device().setForeign(true);
    Holder holder(busy.path());
    MakeUnopenable(unopenable);
    WithoutCapabilities dropped;
    ASSERT_TRUE(dropped.ok());

    ZELP_PORT_INFO ports[8];
    ASSERT_EQ(ZELPListPorts(ports, 8, 0), 4);
    const int states[4] = {ZELP_PORT_NOT_PROBED, ZELP_PORT_BUSY, ZELP_PORT_NO_ACCESS,
                           ZELP_PORT_NOT_PROBED};
    // The records are packed in node order without gaps: node 5 is the fourth record, not the
    // sixth.
    const int nodes[4] = {0, 1, 2, 5};
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ(ports[i].nPort, nodes[i]);
        EXPECT_EQ(std::string(ports[i].szPath), "/dev/ttyACM" + std::to_string(nodes[i]));
        EXPECT_EQ(ports[i].nState, states[i]) << ports[i].szPath;
        // A pty has no USB device behind it.
        EXPECT_EQ(ports[i].nVendorId, -1);
        EXPECT_EQ(ports[i].nProductId, -1);
        EXPECT_STREQ(ports[i].szProduct, "");
        EXPECT_STREQ(ports[i].szDeviceSerial, "");
    }
    // The lock was taken by this process through Holder, so its own pid is the expected holder.
    EXPECT_EQ(ports[1].nHolderPid, getpid());
    EXPECT_EQ(ports[2].nError, EACCES);
    EXPECT_EQ(device.device().receivedBytes(), 0u);
    EXPECT_EQ(foreign.device().receivedBytes(), 0u);
}

TEST_F(Listing, ProbingTellsTheDeviceFromOtherNodes)
{
    auto& device = Plug(0, zelpvdev::LineStart::Raw);
    auto& foreign = Plug(1, zelpvdev::LineStart::Raw);
    foreign.device().setForeign(true);
    Plug(2, zelpvdev::LineStart::Raw).device().setIdentityFault(zelpvdev::IdentityFault::Short63);

    ZELP_PORT_INFO ports[3];
    ASSERT_EQ(ZELPListPorts(ports, 3, ZELP_LIST_PROBE), 3);
    EXPECT_EQ(ports[0].nState, ZELP_PORT_DEVICE);
    // A listing without probing leaves this field empty for a pty, so a serial here shows that the
    // answer to the probe reached the record.
    EXPECT_STREQ(ports[0].szDeviceSerial, "TAV0517-220042");
    EXPECT_EQ(ports[1].nState, ZELP_PORT_OTHER);
    EXPECT_EQ(ports[2].nState, ZELP_PORT_OTHER);
    // at(0) throws when no request was recorded, so a listing that never asked fails here as well.
    EXPECT_EQ(zelpvdev::toHex(device.device().requests().at(0)), "12 55 AA 00 00");
    // The listing keeps nothing open and leaves the library unconnected.
    EXPECT_EQ(g_hDevice.load(), -1);
    EXPECT_EQ(FdsReferringTo(device.slavePath()), 0);
    EXPECT_EQ(FdsReferringTo(foreign.slavePath()), 0);
}

TEST_F(Listing, CountsEveryNodeButFillsOnlyTheRoomGiven)
{
    for (int node : {3, 7, 9})
    {
        Plug(node, zelpvdev::LineStart::Raw);
    }
    // Without room the call only counts, so a caller can ask for the number first and then bring
    // an array of that size.
    EXPECT_EQ(ZELPListPorts(nullptr, 0, 0), 3);
    ZELP_PORT_INFO one[1];
    // The return value is the number of nodes and not of filled records: 3 here, with only the
    // lowest node written. A caller must not read past its own room on the strength of it.
    EXPECT_EQ(ZELPListPorts(one, 1, 0), 3);
    EXPECT_EQ(one[0].nPort, 3);
    // A null array with room claimed for it and a negative room are both refused with -1, which
    // cannot be mistaken for a count.
    EXPECT_EQ(ZELPListPorts(nullptr, 1, 0), -1);
    EXPECT_EQ(ZELPListPorts(one, -1, 0), -1);
}

} // namespace
} // namespace devtest
