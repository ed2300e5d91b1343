// zelpd's parts that need no device: the request parser, hex, the socket
// path, the metrics address and text, the client's line splitting, the
// command line and the device selection.
#include "client.h"
#include "listener.h"
#include "metrics.h"
#include "metrics_http.h"
#include "options.h"
#include "protocol.h"
#include "selection.h"

#include <zelp.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <optional>

namespace zelpd
{
namespace
{

// The variable p is reused for each text, so the ASSERT_TRUE after each parse guards the
// dereferences below it: a refused text ends the test there instead of reading an empty result.
TEST(ZelpdRequests, ValidRequests)
{
    // No enable member is given here, yet enable comes out true: a watch turns things on unless
    // told otherwise. The id is kept as the JSON value that came in, so an array is as good as a
    // number.
    Parsed p = ParseRequest(R"({"cmd":"watch","readings":true,"id":[1]})");
    ASSERT_TRUE(p.request);
    EXPECT_EQ(p.request->command, Command::Watch);
    EXPECT_TRUE(p.request->enable);
    EXPECT_TRUE(p.request->readings);
    EXPECT_EQ(p.request->id.value, json::array({1}));

    // A request without an id is valid, and id.present is what tells that case from an id that was
    // given.
    p = ParseRequest(R"({"cmd":"watch","enable":false})");
    ASSERT_TRUE(p.request);
    EXPECT_FALSE(p.request->enable);
    EXPECT_FALSE(p.request->id.present);

    // Both ends of the byte range, 0 and 255, are accepted as values, and an unknown member such
    // as extra does not make the request fail.
    p = ParseRequest(R"({"cmd":"set","values":[0,255,3,4,5],"extra":"ignored"})");
    ASSERT_TRUE(p.request);
    EXPECT_EQ(p.request->values, (std::vector<int>{0, 255, 3, 4, 5}));

    // Spaces, colons and hyphens may stand between the digit pairs and may be mixed in one text,
    // so this one gives five bytes. A reply length of 4096 is still accepted.
    p = ParseRequest(R"({"cmd":"raw","hex":"12 55:aa-00 00","reply":4096})");
    ASSERT_TRUE(p.request);
    EXPECT_EQ(p.request->bytes, (std::vector<unsigned char>{0x12, 0x55, 0xAA, 0x00, 0x00}));
    EXPECT_EQ(p.request->replyLength, 4096);

    // Leaving out reply is not an error; the length is then 0.
    p = ParseRequest(R"({"cmd":"raw","hex":"14"})");
    ASSERT_TRUE(p.request);
    EXPECT_EQ(p.request->replyLength, 0);
}

TEST(ZelpdRequests, HexText)
{
    const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF};
    EXPECT_EQ(Hex(bytes, sizeof bytes), "000fa5ff");
    std::vector<unsigned char> out;
    // "1" and "123" have an odd number of digits, "g0" has a character that is no hex digit, "1 2"
    // puts a separator inside a pair, and "0x12" has a prefix that is not skipped.
    for (const char* bad : {"1", "123", "g0", "1 2", "0x12"})
    {
        EXPECT_FALSE(ParseHex(bad, &out)) << bad;
    }
}

// The environment's values and the root flag are passed in as arguments, so every branch can be
// tried without changing the test process's own environment or user.
TEST(ZelpdSocket, ChoiceOfPath)
{
    struct Case
    {
        std::string option;
        // Null stands for a variable that is not set and "" for one set to nothing. The cases
        // expect the same result for both, here and for xdg.
        const char* zelpSocket;
        const char* xdg;
        bool root;
        std::string path; // "" when refused
    };
    // The order is the option, then zelpSocket, then the fixed /run/zelp path for root, then the
    // xdg directory for other users. In the third case zelpSocket is empty, so root gets
    // /run/zelp/zelpd.sock although xdg is set. A relative xdg directory is refused like a missing
    // one.
    const Case cases[] = {
        {"/x/given.sock", "/env.sock", "/run/user/1", true, "/x/given.sock"},
        {"", "/env.sock", "/run/user/1", false, "/env.sock"},
        {"", "", "/run/user/1", true, "/run/zelp/zelpd.sock"},
        {"", nullptr, nullptr, true, "/run/zelp/zelpd.sock"},
        {"", nullptr, "/run/user/1000", false, "/run/user/1000/zelpd.sock"},
        {"", nullptr, nullptr, false, ""},
        {"", nullptr, "", false, ""},
        {"", nullptr, "relative", false, ""},
    };
    for (const Case& c : cases)
    {
        const SocketChoice choice = ChooseSocketPath(c.option, c.zelpSocket, c.xdg, c.root);
        EXPECT_EQ(choice.path, c.path) << c.option << " " << (c.xdg ? c.xdg : "(none)");
        // Exactly one of path and error is filled: a refusal must carry a text, and a chosen path
        // must come without one.
        EXPECT_EQ(choice.error.empty(), !c.path.empty());
    }
    // When nothing gives a path, the error has to name the variable that the user could set.
    EXPECT_NE(ChooseSocketPath("", nullptr, nullptr, false).error.find("XDG_RUNTIME_DIR"),
              std::string::npos);
}

TEST(ZelpdMetrics, Address)
{
    struct Case
    {
        const char* text;
        const char* host; // nullptr: refused
        const char* port;
    };
    // The brackets around an IPv6 address are removed from the host, and without them "::1:9101"
    // is refused because the colons do not show where the port begins. Port 0 is valid, while
    // 65536 is one above the largest 16-bit port. An empty host or an empty port is refused too.
    const Case cases[] = {
        {"127.0.0.1:9101", "127.0.0.1", "9101"},
        {"[::1]:0", "::1", "0"},
        {"localhost:80", "localhost", "80"},
        {"0.0.0.0:9101", "0.0.0.0", "9101"},
        {":9101", nullptr, nullptr},
        {"127.0.0.1", nullptr, nullptr},
        {"::1:9101", nullptr, nullptr},
        {"[::1]9101", nullptr, nullptr},
        {"127.0.0.1:65536", nullptr, nullptr},
        {"127.0.0.1:-1", nullptr, nullptr},
        {"127.0.0.1:", nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        std::string host, port, error;
        const bool ok = SplitHostPort(c.text, &host, &port, &error);
        EXPECT_EQ(ok, c.host != nullptr) << c.text;
        // The test of c.host matters when an address that should be refused is accepted: the
        // mismatch is already reported above, and comparing a string with a null pointer here
        // would be undefined behaviour.
        if (ok && c.host != nullptr)
        {
            EXPECT_EQ(host, c.host);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(ZelpdMetrics, SeriesOfAConnectedAndOfADisconnectedDevice)
{
    MetricsStore store;
    Identity identity;
    // Only the serial number is set. The model label expected below, TAV0517, is the part of it
    // before the hyphen.
    identity.serial = "TAV0517-220042";
    store.SetConnected(identity);
    Reading reading;
    reading.fields = {1, 2, 3, 4, 5};
    reading.value = 4.66;
    store.ReadingDone(reading);
    // Result 0 is counted as "ok" and result 2 as "short". The "failed" series gets nothing but
    // must still be written, with the value 0.
    store.CountExchange(0);
    store.CountExchange(2);
    store.SetClients(3, 1);
    const std::string text = RenderMetrics(store.Snapshot());
    // Each text ends with the newline so that the whole value is compared; without it
    // "zelp_clients 3" would also be found in "zelp_clients 30". The field labels count from 1, so
    // field "5" is the last of the five.
    for (const char* line :
         {"zelp_connected 1\n", "zelp_reading_value 4.66\n", "zelp_reading_field{field=\"5\"} 5\n",
          "zelp_exchanges_total{result=\"ok\"} 1\n", "zelp_exchanges_total{result=\"failed\"} 0\n",
          "zelp_exchanges_total{result=\"short\"} 1\n", "zelp_connections_total 1\n",
          "zelp_clients 3\n", "zelp_device_info{serial=\"TAV0517-220042\",model=\"TAV0517\"} 1\n"})
    {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
    }
    // A failed reading leaves no stale value; a disconnection no reading
    // and no device.
    store.ReadingDone(std::nullopt);
    EXPECT_EQ(RenderMetrics(store.Snapshot()).find("zelp_reading_value"), std::string::npos);
    // A good reading is stored again, so that its absence further down is the work of
    // SetDisconnected and not of the failed reading before it.
    store.ReadingDone(reading);
    store.SetDisconnected();
    const std::string gone = RenderMetrics(store.Snapshot());
    EXPECT_NE(gone.find("zelp_connected 0\n"), std::string::npos);
    for (const char* absent : {"zelp_reading", "zelp_device_info"})
    {
        EXPECT_EQ(gone.find(absent), std::string::npos) << absent << " in\n" << gone;
    }
    // The count of connections survives the disconnection, unlike the series that describe the
    // device.
    EXPECT_NE(gone.find("zelp_connections_total 1\n"), std::string::npos);
}

TEST(ZelpdOptions, CommandLine)
{
    struct Case
    {
        std::vector<std::string> args;
        bool ok;
    };
    // The limits are tried from both sides where they matter: an interval of 3600000 passes and
    // 3600001 does not. A port must be written plainly, so "+1" and "07" are refused although they
    // could be read as numbers. An option takes its value as the next word or after "=", and
    // "--serial" as the last word fails for want of one.
    const Case cases[] = {
        {{"--port", "5", "--interval", "20", "--max-clients", "100", "--allow-raw"}, true},
        {{"--interval=3600000", "--metrics", "[::1]:9101", "--line-timeout", "5"}, true},
        {{"--interval", "3600001"}, false},
        {{"--line-timeout", "0"}, false},
        {{"--port", "any"}, true},
        {{"--port", "-1"}, true},
        {{"--port", "200"}, true}, // nodes above 127 exist
        {{"--port", "/dev/ttyACM7"}, true},
        {{"--port", "+1"}, false},
        {{"--port", "07"}, false},
        {{"--port", "/dev/null"}, false},
        {{"--serial", "TAV0517-220042", "--usb-id", "1209:0001"}, true},
        {{"--serial"}, false},
        {{"--group", ""}, false},
    };
    for (const Case& c : cases)
    {
        std::vector<std::string> words = {"zelpd"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        // The pointers lead into the strings of words, so they are taken only after the last
        // insertion; if the vector grew later, they could dangle.
        for (std::string& w : words)
        {
            argv.push_back(w.data());
        }
        // The closing null follows the convention for argv and is not part of the count passed to
        // ParseOptions.
        argv.push_back(nullptr);
        Options options;
        std::string error;
        EXPECT_EQ(ParseOptions(static_cast<int>(words.size()), argv.data(), &options, &error), c.ok)
            << c.args[0] << ": " << error;
    }
}

TEST(ZelpdOptions, PortNamesTheNode)
{
    // The word "any" becomes -1, the same number that the command line accepts directly, and a
    // device path is reduced to its node number.
    const std::vector<std::pair<std::string, int>> cases = {
        {"5", 5}, {"any", -1}, {"/dev/ttyACM12", 12}, {"300", 300}};
    for (const auto& c : cases)
    {
        std::string program = "zelpd";
        std::string option = "--port";
        std::string value = c.first;
        char* argv[] = {program.data(), option.data(), value.data(), nullptr};
        Options options;
        std::string error;
        ASSERT_TRUE(ParseOptions(3, argv, &options, &error)) << c.first << ": " << error;
        EXPECT_EQ(options.port, c.second) << c.first;
    }
}

// The options over the environment; a text the library refuses, from
// either, stops the daemon.
TEST(ZelpdSelection, OptionsReplaceTheEnvironmentAndBadTextsAreRefused)
{
    struct Case
    {
        // An option that was not given (nullopt) leaves the choice to the environment, while one
        // given as "" replaces the environment's value with no filter at all.
        std::optional<std::string> serial;
        const char* envSerial;
        std::optional<std::string> usbIds;
        const char* envUsbIds;
        bool ok;
        std::string serialFrom; // "" for no filter
        std::string usbIdsFrom;
        std::string badWord; // in the error
    };
    // A text that is replaced is not checked: "TAV 1" from the environment is refused by itself,
    // but passes when the option is "". A single bad entry refuses the whole list of USB ids, as
    // the trailing comma in "1209:0001," shows.
    const Case cases[] = {
        {std::nullopt, nullptr, std::nullopt, nullptr, true, "", "", ""},
        {std::nullopt, "TAV0517-220042", std::nullopt, "1209:0001", true, "ZELP_SERIAL",
         "ZELP_USB_IDS", ""},
        {"TAV0102-030004", "TAV0517-220042", "1209:0002", "1209:0001", true, "--serial", "--usb-id",
         ""},
        {"", "TAV0517-220042", "", "1209:0001", true, "", "", ""},
        {std::nullopt, "", std::nullopt, "", true, "", "", ""},
        {"tav0517", nullptr, std::nullopt, nullptr, false, "", "", "--serial 'tav0517'"},
        {std::nullopt, "TAV 1", std::nullopt, nullptr, false, "", "", "ZELP_SERIAL='TAV 1'"},
        {"", "TAV 1", std::nullopt, nullptr, true, "", "", ""},
        {std::nullopt, nullptr, "1209:1", nullptr, false, "", "", "--usb-id '1209:1'"},
        {std::nullopt, nullptr, std::nullopt, "1209:0001,", false, "", "",
         "ZELP_USB_IDS='1209:0001,'"},
    };
    for (const Case& c : cases)
    {
        Options options;
        options.serial = c.serial;
        options.usbIds = c.usbIds;
        Selection selection;
        std::string error;
        const bool ok = ApplySelection(options, c.envSerial, c.envUsbIds, &selection, &error);
        const std::string what = c.serial.value_or("(none)") + " " +
                                 (c.envSerial != nullptr ? c.envSerial : "(unset)") + " " +
                                 c.usbIds.value_or("(none)");
        ASSERT_EQ(ok, c.ok) << what << ": " << error;
        if (!ok)
        {
            // The error must quote the text together with its source, as "--serial 'tav0517'" or
            // "ZELP_SERIAL='TAV 1'", so the user knows which of the two to correct.
            EXPECT_NE(error.find(c.badWord), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(selection.serialFrom, c.serialFrom) << what;
        EXPECT_EQ(selection.usbIdsFrom, c.usbIdsFrom) << what;
        // The text and its source go together: a selection has a serial number exactly when it can
        // say where that came from.
        EXPECT_EQ(selection.serial.empty(), c.serialFrom.empty()) << what;
    }
    // The filters are settings of the library and outlive the Selection objects, so they are reset
    // here to keep the last case from reaching later tests in the same process.
    ZELPSetSerialFilter(nullptr);
    ZELPSetUsbFilter(nullptr);
}

// Lines as Client::Read splits them, from a socket pair.
class ClientLines : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
        // The client gets one end of the pair and the tests write to the other. Only that other
        // end is closed in TearDown.
        client_ = std::make_unique<Client>(1, fds_[0], 0);
    }
    void TearDown() override { close(fds_[1]); }
    void Write(const std::string& bytes)
    {
        // One write must take the whole text, since a part of it would change what the client has
        // to split.
        ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    int fds_[2] = {-1, -1};
    std::unique_ptr<Client> client_;
};

TEST_F(ClientLines, SplitAcrossReadsWithCarriageReturns)
{
    std::vector<std::string> lines;
    // The first read completes "one", without its carriage return, and keeps "tw" as the start of
    // a line. The second write finishes it to "two", then brings an empty line, which is reported
    // and not skipped, and "three".
    Write("one\r\ntw");
    EXPECT_EQ(client_->Read(&lines, Clock::now()), Client::Input::More);
    Clock::time_point since;
    EXPECT_TRUE(client_->PartialLine(&since));
    Write("o\n\nthree\n");
    EXPECT_EQ(client_->Read(&lines, Clock::now()), Client::Input::More);
    // Read appends to the vector, so "one" from the first call is still at the front.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
    EXPECT_FALSE(client_->PartialLine(&since));
}

TEST_F(ClientLines, LongestLineIs4096Bytes)
{
    std::vector<std::string> lines;
    // The line end does not count towards the limit: 4096 characters with "\r\n" are 4098 bytes
    // and still pass, while 4097 characters are refused even with a bare "\n".
    Write(std::string(4096, 'a') + "\r\n");
    EXPECT_EQ(client_->Read(&lines, Clock::now()), Client::Input::More);
    ASSERT_EQ(lines.size(), 1u);
    Write(std::string(4097, 'a') + "\n");
    EXPECT_EQ(client_->Read(&lines, Clock::now()), Client::Input::TooLong);
}

TEST_F(ClientLines, TooLongWithoutNewline)
{
    std::vector<std::string> lines;
    // The refusal must come as soon as the limit is passed, without waiting for a newline;
    // otherwise a peer that never sends one could make the buffer grow without end.
    Write(std::string(5000, 'a'));
    EXPECT_EQ(client_->Read(&lines, Clock::now()), Client::Input::TooLong);
}

TEST_F(ClientLines, UnsentOutputPastTheLimitDrops)
{
    // Nobody reads the other end: the socket fills, then the queue.
    const std::string line(4000, 'x');
    bool kept = true;
    std::size_t sent = 0;
    // The second condition bounds the loop. If Send never gave up, the test would fail at
    // EXPECT_FALSE after four times the limit instead of running on.
    while (kept && sent < 4 * kMaxUnsent)
    {
        kept = client_->Send(line);
        sent += line.size();
    }
    EXPECT_FALSE(kept);
    // The limit may be reached but not passed, so at the refusal the queue is above it.
    EXPECT_GT(client_->unsent(), kMaxUnsent);
}

} // namespace
} // namespace zelpd
