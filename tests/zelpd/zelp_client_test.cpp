// The zelp tool as zelpd's client (--daemon): the same output and exit codes
// as the direct commands, connection events, where it looks for the socket,
// its errors, and the why-no-device text that names --daemon when zelpd holds
// the node.
#include "fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#ifndef ZELP_CLI_PATH
#error "ZELP_CLI_PATH must name the built zelp program"
#endif

namespace zelpd_test
{
namespace
{

// This is the same path that ChooseSocketPath gives to root. A socket there belongs to the machine
// and not to the test, which is why the lookup test checks for it first.
const char* const kSystemSocketForTest = "/run/zelp/zelpd.sock";

// A status of -1 means that the tool did not end within the time allowed, since exit codes are not
// negative.
struct ZelpRun
{
    int status = -1;
    std::string out;
    std::string err;
};

// It stands in the namespace of ZelpRun so that the << of a failed check finds it and prints both
// outputs with the exit code.
std::ostream& operator<<(std::ostream& os, const ZelpRun& r)
{
    return os << "exit " << r.status << "\n--- stdout ---\n"
              << r.out << "--- stderr ---\n"
              << r.err;
}

// One run of the zelp tool, to its end.
ZelpRun Zelp(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
{
    // The fixture's Daemon class serves here to run any program, not just zelpd.
    Daemon zelp(ZELP_CLI_PATH, args, env);
    ZelpRun run;
    // The order counts: first the exit, then the end of the output, and only then the copies.
    // Taken earlier, they could lack the last lines.
    run.status = zelp.Wait(Scaled(30s)).value_or(-1);
    EXPECT_TRUE(zelp.WaitForEnd(Scaled(5s)));
    run.out = zelp.Out();
    run.err = zelp.Log();
    return run;
}

bool Has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ZelpClientTest : public ZelpdTest
{
  protected:
    std::string DaemonOption() const { return "--daemon=" + SocketPath(); }
};

TEST_F(ZelpClientTest, SameOutputAndExitCodesAsTheDirectCommands)
{
    // The list covers text and JSON output, four and five values for set, a value in hex notation,
    // and raw with and without a reply.
    const std::vector<std::vector<std::string>> commands = {
        {"info"},
        {"info", "--json"},
        {"read", "--count", "3", "--interval", "20"},
        {"read", "--json"},
        {"set", "1", "2", "3", "4"},
        {"set", "255", "0", "0x07", "8", "9"},
        {"raw", "12 55 AA 00 00", "--reply", "64"},
        {"raw", "14", "--reply", "27", "--json"},
        {"raw", "43"},
        {"raw", "43", "--json"},
    };
    // The device's answers do not change, so the direct runs (the device free)
    // say what every run through zelpd must say.
    std::vector<ZelpRun> direct;
    // The direct runs must come before Start, because zelpd then holds the node and a direct
    // command fails with exit code 3.
    for (const auto& args : commands)
    {
        std::vector<std::string> words = args;
        words.insert(words.end(), {"--port", "0"});
        direct.push_back(Zelp(words));
        EXPECT_EQ(direct.back().status, 0) << direct.back();
    }
    // Without --allow-raw zelpd answers the raw commands with an error, and those runs would end
    // with 1 instead of 0.
    Start({"--allow-raw"});
    for (std::size_t i = 0; i < commands.size(); ++i)
    {
        std::vector<std::string> words = commands[i];
        words.push_back(DaemonOption());
        // The log is cleared before each run so that the count of settings below covers this run
        // alone.
        device().clearLog();
        const ZelpRun run = Zelp(words);
        EXPECT_EQ(run.status, direct[i].status) << ::testing::PrintToString(words) << run;
        EXPECT_EQ(run.out, direct[i].out) << ::testing::PrintToString(words) << run;
        EXPECT_EQ(run.err, "") << run;
        if (commands[i][0] == "set")
        {
            // The output alone would not show a setting sent twice, so the device's own log is
            // asked: one command must reach it as one request.
            EXPECT_EQ(device().requestCount(zelpvdev::RequestKind::Setting), 1u) << run;
        }
    }
}

TEST_F(ZelpClientTest, EventsFollowTheDeviceThroughUnplugAndReplug)
{
    Start();
    // Both listeners stop by themselves after three events: connected, disconnected, and connected
    // again.
    Daemon text(ZELP_CLI_PATH, {"events", "--count", "3", DaemonOption()});
    Daemon json(ZELP_CLI_PATH, {"events", "--count", "3", "--json", DaemonOption()});
    // Both must have their first event before the device is unplugged, or the three events they
    // count would not be the expected ones.
    ASSERT_TRUE(text.WaitForOut(" connected TAV0517-220042\n", Scaled(10s))) << text.Log();
    ASSERT_TRUE(json.WaitForOut("\"serial\":\"TAV0517-220042\"}\n", Scaled(10s))) << json.Log();
    port_->unplug();
    // The re-plug waits until the disconnection has been reported; a device back too soon might
    // not be missed at all.
    ASSERT_TRUE(text.WaitForOut(" disconnected\n", Scaled(10s))) << text.Log();
    port_->plug();
    EXPECT_EQ(text.Wait(Scaled(10s)), 0) << text.Log();
    EXPECT_EQ(json.Wait(Scaled(10s)), 0) << json.Log();
    ASSERT_TRUE(text.WaitForEnd(Scaled(5s)));
    ASSERT_TRUE(json.WaitForEnd(Scaled(5s)));
    // TIME connected SERIAL / TIME disconnected, as the direct command prints them.
    const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} )");
    std::istringstream lines(text.Out());
    const std::vector<std::string> words = {"connected TAV0517-220042", "disconnected",
                                            "connected TAV0517-220042"};
    for (const std::string& word : words)
    {
        std::string got;
        ASSERT_TRUE(std::getline(lines, got)) << text.Out();
        EXPECT_TRUE(std::regex_search(got, line)) << got;
        // The time contains no space, so what follows the first space is the event itself: "TIME
        // disconnected" gives "disconnected".
        EXPECT_EQ(got.substr(got.find(' ') + 1), word);
    }
    std::istringstream objects(json.Out());
    for (const char* event : {"connected", "disconnected", "connected"})
    {
        std::string got;
        ASSERT_TRUE(std::getline(objects, got)) << json.Out();
        const nlohmann::json object = nlohmann::json::parse(got);
        EXPECT_EQ(object.value("event", ""), event) << got;
        // The check works both ways: a connected event must carry the serial number and a
        // disconnected one must not.
        EXPECT_EQ(object.contains("serial"), std::string(event) == "connected") << got;
        EXPECT_TRUE(object.contains("time")) << got;
    }
}

TEST_F(ZelpClientTest, SocketIsLookedForAsDocumented)
{
    struct stat info;
    if (stat(kSystemSocketForTest, &info) == 0)
    {
        GTEST_SKIP() << kSystemSocketForTest << " exists here: it would be asked first";
    }
    Start();
    struct Case
    {
        // An entry with "=" sets a variable, and a bare name removes it, so that the user's own
        // settings do not decide the outcome.
        std::vector<std::string> env;
        std::string option;
    };
    // Each case leaves one right way to the socket. In the last one ZELP_SOCKET is good and
    // XDG_RUNTIME_DIR leads nowhere, so the run succeeds only if ZELP_SOCKET is asked first. In
    // the third the option must win over a bad ZELP_SOCKET.
    const Case cases[] = {
        {{"ZELP_SOCKET=" + SocketPath(), "XDG_RUNTIME_DIR"}, "--daemon"},
        {{"ZELP_SOCKET", "XDG_RUNTIME_DIR=" + dir_->path()}, "--daemon"},
        // The path given comes first, ZELP_SOCKET before XDG_RUNTIME_DIR.
        {{"ZELP_SOCKET=/nonexistent/zelpd.sock"}, DaemonOption()},
        {{"ZELP_SOCKET=" + SocketPath(), "XDG_RUNTIME_DIR=/nonexistent"}, "--daemon"},
    };
    for (const Case& c : cases)
    {
        const ZelpRun run = Zelp({"info", c.option}, c.env);
        EXPECT_EQ(run.status, 0) << ::testing::PrintToString(c.env) << run;
        EXPECT_TRUE(Has(run.out, "serial    TAV0517-220042")) << run;
    }
}

TEST_F(ZelpClientTest, ErrorsSayWhatIsWrongWithTheirExitCodes)
{
    Start();
    // Nothing creates this name, so it stands for a daemon that is not running, while the next
    // path exists but is an ordinary file.
    const std::string nowhere = *dir_ / "nobody.sock";
    const std::string file = *dir_ / "file";
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the tool looks at it.
    std::ofstream(file) << "not a socket";
    struct Case
    {
        std::vector<std::string> args;
        std::vector<std::string> env;
        int status;
        std::string says; // on stderr, or on stdout with --json
    };
    // The exit codes fall into three groups: 3 when zelpd cannot be reached, 2 when an option does
    // not go with --daemon, and 1 when zelpd itself refuses the command.
    const Case cases[] = {
        {{"read", "--daemon=" + nowhere}, {}, 3, "no zelpd listens at " + nowhere},
        {{"info", "--daemon=" + file}, {}, 3, "(not a socket)"},
        {{"read", "--json", "--daemon=" + nowhere}, {}, 3, "{\"error\":\"no zelpd listens at "},
        {{"info", "--daemon"}, {"ZELP_SOCKET", "XDG_RUNTIME_DIR"}, 3, "XDG_RUNTIME_DIR is not set"},
        {{"info", "--port", "0", DaemonOption()}, {}, 2, "--port does not apply with --daemon"},
        {{"events", "--usb-id", "1209:0001", DaemonOption()},
         {},
         2,
         "--usb-id does not apply with --daemon"},
        {{"read", "--serial", "TAV0517-220042", DaemonOption()},
         {},
         2,
         "--serial does not apply with --daemon"},
        {{"raw", "14", "--reply", "27", DaemonOption()}, {}, 1, "raw commands are off"},
    };
    for (const Case& c : cases)
    {
        const ZelpRun run = Zelp(c.args, c.env);
        EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args) << run;
        EXPECT_TRUE(Has(run.err + run.out, c.says)) << "wanted: " << c.says << "\n" << run;
    }
}

TEST_F(ZelpClientTest, WithoutTheDeviceCommandsWaitFailAndReportDisconnections)
{
    Start({"--interval", "50"});
    // A stream of readings through an unplug: the failures say
    // "disconnected", the readings go on after the re-plug.
    Daemon reader(ZELP_CLI_PATH, {"read", "--count", "0", "--interval", "20", DaemonOption()});
    // A count of 0 means no end, so this reader keeps running through everything below until zelpd
    // stops.
    ASSERT_TRUE(reader.WaitForOut("value=4.660\n", Scaled(10s))) << reader.Log();
    port_->unplug();
    ASSERT_TRUE(reader.WaitForLog("failed: disconnected (waiting for the device)", Scaled(10s)))
        << reader.Log();
    // The daemon's own log is awaited as well, so that the next command surely meets a zelpd
    // without a device.
    ASSERT_TRUE(daemon_->WaitForLog("device disconnected", Scaled(10s)));
    // No device: --timeout 0 looks once, a time-out fails with 3, a signal
    // ends the wait with 130.
    const ZelpRun once = Zelp({"info", "--timeout", "0", DaemonOption()});
    EXPECT_EQ(once.status, 3) << once;
    EXPECT_TRUE(Has(once.err, "no device at zelpd at " + SocketPath())) << once;
    Daemon waiting(ZELP_CLI_PATH, {"read", "--timeout", "forever", DaemonOption()});
    // The signal is sent only once the tool says that it waits; sent during its start, it could
    // end the tool in another way than the one tested.
    ASSERT_TRUE(waiting.WaitForLog("waiting for the device at zelpd", Scaled(10s)))
        << waiting.Log();
    waiting.Signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, as shells report it.
    EXPECT_EQ(waiting.Wait(Scaled(5s)), 130) << waiting.Log();

    // The length is taken before the re-plug because "value=4.660" is already in the output from
    // earlier; only text past this point proves that the readings resumed.
    const std::size_t before = reader.Out().size();
    port_->plug();
    EXPECT_TRUE(reader.WaitForOutPast(before, Scaled(10s))) << "no reading after the re-plug";
    // zelpd's end ends the stream with 1.
    EXPECT_EQ(Stop(), 0);
    // The reader has no count to fulfil, so it can end only through the lost connection, which is
    // an error and not a normal end.
    EXPECT_EQ(reader.Wait(Scaled(5s)), 1) << reader.Log();
    EXPECT_TRUE(Has(reader.Log(), "closed the connection")) << reader.Log();
}

TEST_F(ZelpClientTest, NodeHeldByZelpdNamesItAndTheDaemonOption)
{
    Start();
    for (const std::string command : {"read", "info"})
    {
        // With --timeout 0 the tool looks once and gives its reason, instead of waiting for a node
        // that zelpd will not release.
        const ZelpRun run = Zelp({command, "--port", "0", "--timeout", "0"});
        EXPECT_EQ(run.status, 3) << run;
        // The process number is compared with that of the running daemon, so the message must name
        // the real holder of the node.
        EXPECT_TRUE(
            Has(run.err, "is in use by process " + std::to_string(daemon_->pid()) + " (zelpd)"))
            << run;
        EXPECT_TRUE(Has(run.err, "zelpd shares the device: ask it with --daemon")) << run;
    }
}

} // namespace
} // namespace zelpd_test
