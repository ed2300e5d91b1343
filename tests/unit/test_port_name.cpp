// ZELPPortFromName: the one rule for a port given as text, and the links it
// follows to a node.
#include <zelp.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelpvdev/port.h"
#include "zelpvdev/testing.h"

namespace
{

struct NameCase
{
    const char* name;
    int port;
};

TEST(PortFromName, TextNamesANodeEveryNodeOrNoPort)
{
    const NameCase cases[] = {
        // Decimal numbers, used unchanged: nodes above 127 exist.
        {"0", 0},
        {"3", 3},
        {"127", 127},
        {"128", 128},
        {"2147483647", INT_MAX},
        {"2147483648", -2},
        {"99999999999999999999", -2},
        // Every node.
        {"-1", -1},
        {"any", -1},
        // No port: no other sign, base, word or space; no leading zero.
        {"-2", -2},
        {"-0", -2},
        {"+3", -2},
        {"03", -2},
        {"0x1F", -2},
        {"1e2", -2},
        {" 3", -2},
        {"3 ", -2},
        {"", -2},
        {"ANY", -2},
        {"all", -2},
        {"ttyACM0", -2},
        // Node paths, whether or not the node exists.
        {"/dev/ttyACM0", 0},
        {"/dev/ttyACM200", 200},
        {"/dev/ttyACM2147483647", INT_MAX},
        {"/dev/./ttyACM4", 4},
        {"/dev//ttyACM4", 4},
        {"/dev/ttyACM01", -2},
        {"/dev/ttyACM", -2},
        {"/dev/ttyACM-1", -2},
        {"/dev/ttyACM+1", -2},
        {"/dev/ttyACM 3", -2},
        {"/dev/ttyACM3 ", -2},
        {"/dev/ttyACM2147483648", -2},
        {"/dev/ttyUSB0", -2},
        {"/dev/", -2},
        {"/", -2},
    };
    for (const NameCase& c : cases)
    {
        EXPECT_EQ(ZELPPortFromName(c.name), c.port) << '"' << c.name << '"';
    }
    EXPECT_EQ(ZELPPortFromName(nullptr), -2);
}

// Links in a folder of their own: their targets name nodes, so nothing in
// /dev is needed.
class PortFromLink : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char folder[] = "/tmp/zelp-port-name.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }

    void TearDown() override
    {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it)
        {
            remove(it->c_str());
        }
        rmdir(dir_.c_str());
    }

    std::string Link(const std::string& name, const std::string& target)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
        made_.push_back(path);
        return path;
    }

    std::string Folder(const std::string& name)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(mkdir(path.c_str(), 0700), 0) << path;
        made_.push_back(path);
        return path;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(PortFromLink, LinksAreFollowedStepByStepToANodeName)
{
    Link("abs", "/dev/ttyACM3");
    Link("chain", "abs");
    Folder("sub");
    Link("sub/up", "../chain");
    // From the temporary folder up to / and down into /dev (.. stops at /).
    Link("rel", "../../../../../../../../../../../../dev/ttyACM5");
    Link("big", "/dev/ttyACM300");
    Link("loop1", "loop2");
    Link("loop2", "loop1");
    Link("dangling", "nowhere");
    Link("elsewhere", "/dev/pts/0");
    Link("folder", "/dev");
    Link("badnumber", "/dev/ttyACM03");
    const std::vector<std::pair<std::string, int>> cases = {
        {"abs", 3},     {"chain", 3},      {"sub/up", 3},     {"rel", 5},
        {"big", 300},   {"loop1", -2},     {"dangling", -2},  {"elsewhere", -2},
        {"folder", -2}, {"badnumber", -2}, {"sub/../abs", 3}, {"missing", -2},
    };
    for (const auto& [name, port] : cases)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_EQ(ZELPPortFromName(path.c_str()), port) << path;
    }
}

// A virtual device's node is itself a link to a pty: an alias of it names the
// node, never the pty behind it.
TEST(PortFromVirtualNode, AnAliasOfANodeThatIsALinkNamesTheNode)
{
    ZELPVDEV_REQUIRE_PRIVATE_DEV();
    zelpvdev::VirtualPort port(2);
    ASSERT_EQ(symlink("ttyACM2", "/dev/zelp2"), 0);
    ASSERT_EQ(mkdir("/dev/serial", 0755), 0);
    ASSERT_EQ(mkdir("/dev/serial/by-id", 0755), 0);
    ASSERT_EQ(symlink("../../ttyACM2", "/dev/serial/by-id/usb-zelp-0001"), 0);
    const std::string pty = port.slavePath();
    ASSERT_EQ(symlink(pty.c_str(), "/dev/zelp-pty"), 0);

    EXPECT_EQ(ZELPPortFromName("/dev/ttyACM2"), 2);
    EXPECT_EQ(ZELPPortFromName("/dev/zelp2"), 2);
    EXPECT_EQ(ZELPPortFromName("/dev/serial/by-id/usb-zelp-0001"), 2);
    EXPECT_EQ(ZELPPortFromName("/dev/zelp-pty"), -2) << pty;

    for (const char* path : {"/dev/zelp-pty", "/dev/serial/by-id/usb-zelp-0001", "/dev/zelp2"})
    {
        unlink(path);
    }
    rmdir("/dev/serial/by-id");
    rmdir("/dev/serial");
}

} // namespace
