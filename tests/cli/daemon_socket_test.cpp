// Where the zelp tool looks for zelpd (--daemon): the rule on its own, with
// the system daemon's socket there or not, which a test cannot make.
#include "cli.h"

#include <gtest/gtest.h>

namespace zelpcli
{
namespace
{

TEST(ZelpDaemonSocket, OrderOfThePlacesLookedAt)
{
    struct Case
    {
        std::string given;
        const char* zelpSocket;
        bool system;
        const char* xdg;
        std::string path; // "" when there is none
    };
    const Case cases[] = {
        {"/x/given.sock", "/env.sock", true, "/run/user/1", "/x/given.sock"},
        {"", "/env.sock", true, "/run/user/1", "/env.sock"},
        {"", "", true, "/run/user/1", "/run/zelp/zelpd.sock"},
        {"", nullptr, true, nullptr, "/run/zelp/zelpd.sock"},
        {"", nullptr, false, "/run/user/1000", "/run/user/1000/zelpd.sock"},
        {"", "", false, "/run/user/1000", "/run/user/1000/zelpd.sock"},
        {"", nullptr, false, nullptr, ""},
        {"", nullptr, false, "", ""},
        {"", nullptr, false, "relative", ""},
    };
    for (const Case& c : cases)
    {
        const DaemonSocket found = FindDaemonSocket(c.given, c.zelpSocket, c.system, c.xdg);
        EXPECT_EQ(found.path, c.path) << c.given << " " << (c.zelpSocket ? c.zelpSocket : "(unset)")
                                      << " " << c.system << " " << (c.xdg ? c.xdg : "(unset)");
        EXPECT_EQ(found.error.empty(), !c.path.empty()) << found.error;
    }
    EXPECT_NE(
        FindDaemonSocket("", nullptr, false, nullptr).error.find("XDG_RUNTIME_DIR is not set"),
        std::string::npos);
}

} // namespace
} // namespace zelpcli
