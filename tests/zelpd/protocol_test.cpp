// zelpd's protocol against a virtual device: every request and its reply,
// the events watchers get, bad input, the limits on lines, clients and
// requests.
#include "fixture.h"

#include <sys/socket.h>
#include <unistd.h>

namespace zelpd_test
{
namespace
{

using zelpvdev::Bytes;

// Sends JSON lines over the daemon's socket and checks both ends: what each client gets back, and
// what the virtual device logged as received. A test first sets how the device answers, if that
// matters from the start, then starts the daemon and attaches clients. Where the device's log is
// compared, it is cleared after the start, so that the identity exchange does not count. Replies
// carry the id of their request and events carry none, which lets a test tell them apart on one
// connection. That something is not sent can only be shown by a short wait that ends empty.
TEST_F(ZelpdTest, GreetingInfoAndRead)
{
    Start();
    // Made directly and not through Connect(), which leaves no greeting to read; here the greeting
    // itself is checked.
    auto client = std::make_unique<Client>(SocketPath());
    const std::optional<json> greeting = client->Next(Scaled(5s));
    ASSERT_TRUE(greeting);
    EXPECT_EQ(*greeting, json({{"class", "VERSION"}, {"release", "1.0.1.1"}, {"proto", 1}}));

    client->SendLine({{"cmd", "info"}, {"id", 1}});
    const std::optional<json> info = client->Next(Scaled(5s));
    ASSERT_TRUE(info);
    // The serial number and the model hold the same values: in TAV0517-220042 the A, V, 05, 17, 22
    // and 0042 return as chModel1 to chModel4, nModel6 and nModel5.
    EXPECT_EQ(*info, json::parse(R"({"class":"DEVICE","id":1,"connected":true,"port":0,
        "path":"/dev/ttyACM0","serial":"TAV0517-220042","version":"1.0.1.1",
        "model":{"chModel1":"A","chModel2":"V","chModel3":5,"chModel4":17,"nModel5":42,"nModel6":22},
        "hardware":{"nHW1":1,"nHW2":2,"nHW3":3}})"));

    // The reading's time must fall between two looks at the monotonic clock, which all processes
    // on the machine share; a wall-clock time would fall outside.
    const double before = MonotonicNow();
    client->SendLine({{"cmd", "read"}, {"id", "r"}});
    const std::optional<json> reading = client->Next(Scaled(5s));
    const double after = MonotonicNow();
    ASSERT_TRUE(reading);
    EXPECT_EQ((*reading)["class"], "READING");
    EXPECT_EQ((*reading)["id"], "r");
    EXPECT_EQ((*reading)["fields"], json({1, 2, 3, 4, 5}));
    EXPECT_DOUBLE_EQ((*reading)["value"].get<double>(), 4.66);
    const double t = (*reading)["t"].get<double>();
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
    // A fresh exchange for the request, none before it (no watcher).
    EXPECT_EQ(ReadingRequests(device()), 1u);
}

TEST_F(ZelpdTest, FailedReadingGetsAnErrorWithTheResultCode)
{
    Start();
    auto client = Connect();
    // Set after the start, so the daemon has connected normally and only the reading fails.
    device().setReadingReply({}); // no answer
    client->SendLine({{"cmd", "read"}, {"id", 4}});
    const json reply = client->Next(Scaled(5s)).value_or(json());
    EXPECT_EQ(reply.value("class", ""), "ERROR") << reply.dump();
    EXPECT_EQ(reply.value("id", 0), 4);
    // A missing field counts as 0 here, so this catches both a reply without a code and one that
    // claims success.
    EXPECT_NE(reply.value("result", 0), 0) << reply.dump(); // the library's code
    // A refusal made no exchange: no result code.
    client->SendLine({{"cmd", "raw"}, {"hex", "01"}, {"id", 5}});
    const json refused = client->Next(Scaled(5s)).value_or(json());
    EXPECT_EQ(refused.value("class", ""), "ERROR");
    EXPECT_FALSE(refused.contains("result")) << refused.dump();
}

TEST_F(ZelpdTest, SetSendsTheFrameAndTellsEveryWatcherWhoSetIt)
{
    Start();
    auto setter = Connect();
    auto watcher = Watcher(false);
    auto bystander = Connect(); // does not watch: gets nothing

    struct Case
    {
        std::vector<int> values;
        Bytes frame;
    };
    // The values follow a leading zero byte. A fifth value that is not given goes out as 0:
    // 1,2,3,4 becomes 00 01 02 03 04 00 01 00, while 255,0,7,8,9 fills all five places as FF 00 07
    // 08 09.
    const Case cases[] = {
        {{1, 2, 3, 4}, {0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x01, 0x00}},
        {{255, 0, 7, 8, 9}, {0x00, 0xFF, 0x00, 0x07, 0x08, 0x09, 0x01, 0x00}},
    };
    int id = 0;
    for (const Case& c : cases)
    {
        // Leaves only this case's frame in the log, so requests() can be compared as a whole.
        device().clearLog();
        setter->SendLine({{"cmd", "set"}, {"values", c.values}, {"id", ++id}});
        EXPECT_EQ(setter->Next(Scaled(5s)), json({{"class", "OK"}, {"id", id}}));
        const std::optional<json> event = watcher->Next(Scaled(5s));
        // The request names no process; the daemon has to find out by itself who sent it. The
        // setter lives in this test, hence getpid().
        EXPECT_EQ(event, json({{"class", "SETTING"}, {"values", c.values}, {"pid", getpid()}}));
        // The reply and the event may be here before the device has logged the whole frame, so
        // wait for its 8 bytes.
        ASSERT_TRUE(device().waitForReceived(c.frame.size(), Scaled(5s)));
        EXPECT_EQ(device().requests(), std::vector<Bytes>{c.frame});
    }
    // Both events have reached the watcher by now, so one meant for the bystander as well would
    // show up in this short wait.
    EXPECT_FALSE(bystander->Next(200ms));
}

TEST_F(ZelpdTest, WatchReadingsAndStopWatching)
{
    Start({"--interval", "50"});
    auto client = Connect();
    client->SendLine({{"cmd", "watch"}, {"readings", true}, {"id", 5}});
    // The order is fixed: the OK with the request's id, then the current state as an event, then
    // readings. A new watcher so knows the state without waiting for a change.
    EXPECT_EQ(client->Next(Scaled(5s)), json({{"class", "OK"}, {"id", 5}}));
    EXPECT_EQ(client->Next(Scaled(5s)), json({{"class", "DEVICE"}, {"connected", true}}));
    for (int i = 0; i < 3; ++i)
    {
        const std::optional<json> event = client->Next(Scaled(5s));
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["class"], "READING");
        EXPECT_FALSE(event->contains("id")) << *event;
    }
    // Connection changes only: no more readings.
    client->SendLine({{"cmd", "watch"}, {"id", 6}});
    // Readings sent before the daemon took the request may still come first, so they are skipped.
    // After the OK none may follow, which is why the next line uses plain Next.
    ASSERT_TRUE(client->NextOf("OK", Scaled(5s)));
    EXPECT_EQ(client->Next(Scaled(5s)), json({{"class", "DEVICE"}, {"connected", true}}));
    client->lines().clear();
    // The 300 ms wait spans six intervals of 50 ms. Exchanges that went on would add about six
    // requests; the one allowed below is for an exchange already under way.
    const std::size_t readings = ReadingRequests(device());
    EXPECT_FALSE(client->Next(300ms)) << "an event after readings were turned off";
    // Nobody watches readings: the interval's exchanges stop.
    EXPECT_LE(ReadingRequests(device()), readings + 1);

    client->SendLine({{"cmd", "watch"}, {"enable", false}, {"id", 7}});
    EXPECT_EQ(client->Next(Scaled(5s)), json({{"class", "OK"}, {"id", 7}}));
    // An event is certain to arise for watchers here, so the silence after it shows that enable
    // false took effect.
    port_->unplug();
    EXPECT_FALSE(client->Next(500ms)) << "an event after watching stopped";
}

TEST_F(ZelpdTest, RawCommandsAreRefusedWithoutAllowRaw)
{
    Start();
    auto client = Connect();
    device().clearLog();
    client->SendLine({{"cmd", "raw"}, {"hex", "1255aa0000"}, {"reply", 64}, {"id", 1}});
    const std::optional<json> reply = client->Next(Scaled(5s));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["class"], "ERROR");
    EXPECT_EQ((*reply)["id"], 1);
    EXPECT_NE((*reply)["message"].get<std::string>().find("--allow-raw"), std::string::npos);
    // The answer to info shows that the daemon has dealt with the raw request before it. It needs
    // no exchange itself, so the log must still be empty.
    client->SendLine({{"cmd", "info"}});
    ASSERT_TRUE(client->Next(Scaled(5s)));
    EXPECT_EQ(device().log().receivedBytes(), 0u);
}

TEST_F(ZelpdTest, RawCommandsWithAllowRaw)
{
    // Answers 42 01 and stays silent on other raw bytes. The identity request in the cases below
    // still gets the device's own identity reply.
    device().setRawHandler(
        [](const Bytes& request) {
            return request == Bytes{0x42, 0x01} ? Bytes{0xAA, 0xBB} : Bytes{};
        });
    Start({"--allow-raw"});
    auto client = Connect();
    struct Case
    {
        std::string hex;
        // How many bytes the daemon is asked to read back; 0 means it sends the command and does
        // not wait.
        int reply;
        std::string replyHex;
        int result;
    };
    // 64 bytes, 32 on each line, just as many as the cases ask for.
    const std::string identity = "0102030405544156051116002a030102101112131415161718191a1b1c1d1e1f"
                                 "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";
    const Case cases[] = {
        {"1255aa0000", 64, identity, 0},
        {"12 55 AA 00 00", 64, identity, 0}, // separators and upper case
        {"42:01", 2, "aabb", 0},
        {"42-01", 4, "aabb", 2}, // a shorter reply than asked for
        {"4201", 0, "", 0},      // no reply read
        {"4202", 4, "", 1},      // no answer within the time-out
    };
    int id = 0;
    for (const Case& c : cases)
    {
        client->SendLine({{"cmd", "raw"}, {"hex", c.hex}, {"reply", c.reply}, {"id", ++id}});
        const std::optional<json> reply = client->Next(Scaled(5s));
        // A short reply is passed on together with its code: 42-01 asks for 4 bytes and gets aabb
        // with result 2.
        EXPECT_EQ(reply,
                  json({{"class", "RAW"}, {"id", id}, {"hex", c.replyHex}, {"result", c.result}}))
            << c.hex;
        // An answer the daemon did not read must not linger into the next case.
        if (c.reply == 0)
        {
            // The pause lets the unread AA BB arrive, and the read of up to 4 bytes then takes it.
            // Otherwise the 4202 case, which expects no answer, could pick it up.
            std::this_thread::sleep_for(Scaled(300ms));
            client->SendLine({{"cmd", "raw"}, {"hex", "00"}, {"reply", 4}, {"id", "drain"}});
            ASSERT_TRUE(client->Next(Scaled(5s)));
        }
    }
}

TEST_F(ZelpdTest, BadInputGetsAnErrorKeepsTheConnectionAndReachesNothing)
{
    // With raw commands allowed, the raw cases below fail for their own bad fields and not for the
    // missing option.
    Start({"--allow-raw"});
    auto client = Connect();
    device().clearLog();
    struct Case
    {
        std::string line;
        std::string message; // a part of it
        json id;             // echoed, or null when none
    };
    // Many values sit just past a limit: 3 and 6 values where 4 or 5 are right, 256 and -1 around
    // a byte's range. 18446744073709551615 is 2^64-1, which would pass as 255 if it were cut down
    // to a byte before the check. Cases 1 and on also show that the id is echoed even when another
    // field, such as "cmd", is wrong.
    const Case cases[] = {
        {"garbage", "malformed JSON", nullptr},
        {"{\"cmd\":\"info\"", "malformed JSON", nullptr},
        {"\xff\xfe{}", "malformed JSON", nullptr},
        {"{\"cmd\":\"\xc3\x28\"}", "malformed JSON", nullptr}, // invalid UTF-8 in a string
        {"[1,2]", "JSON object", nullptr},
        {"\"info\"", "JSON object", nullptr},
        {"{}", "\"cmd\"", nullptr},
        {"{\"cmd\":5,\"id\":1}", "\"cmd\"", 1},
        {"{\"cmd\":\"nope\",\"id\":\"a\"}", "unknown command \"nope\"", "a"},
        {"{\"cmd\":\"watch\",\"readings\":\"yes\",\"id\":2}", "\"readings\"", 2},
        {"{\"cmd\":\"watch\",\"enable\":1,\"id\":3}", "\"enable\"", 3},
        {"{\"cmd\":\"set\",\"id\":4}", "\"values\"", 4},
        {"{\"cmd\":\"set\",\"values\":[1,2,3],\"id\":5}", "\"values\"", 5},
        {"{\"cmd\":\"set\",\"values\":[1,2,3,4,5,6],\"id\":6}", "\"values\"", 6},
        {"{\"cmd\":\"set\",\"values\":[1,2,3,256],\"id\":7}", "\"values\"", 7},
        {"{\"cmd\":\"set\",\"values\":[1,2,3,-1],\"id\":8}", "\"values\"", 8},
        {"{\"cmd\":\"set\",\"values\":[1,2,3,1.5],\"id\":9}", "\"values\"", 9},
        {"{\"cmd\":\"set\",\"values\":[1,2,\"3\",4],\"id\":10}", "\"values\"", 10},
        {"{\"cmd\":\"set\",\"values\":[1,2,3,true],\"id\":11}", "\"values\"", 11},
        {"{\"cmd\":\"set\",\"values\":[1,2,3,18446744073709551615],\"id\":12}", "\"values\"", 12},
        {"{\"cmd\":\"raw\",\"id\":13}", "\"hex\"", 13},
        {"{\"cmd\":\"raw\",\"hex\":\"\",\"id\":14}", "\"hex\"", 14},
        {"{\"cmd\":\"raw\",\"hex\":\"123\",\"id\":15}", "\"hex\"", 15},
        {"{\"cmd\":\"raw\",\"hex\":\"zz\",\"id\":16}", "\"hex\"", 16},
        {"{\"cmd\":\"raw\",\"hex\":\"12\",\"reply\":4097,\"id\":17}", "\"reply\"", 17},
        {"{\"cmd\":\"raw\",\"hex\":\"12\",\"reply\":-1,\"id\":18}", "\"reply\"", 18},
        {"{\"cmd\":\"raw\",\"hex\":\"12\",\"reply\":\"4\",\"id\":19}", "\"reply\"", 19},
        {"{\"cmd\":\"nope\",\"id\":{\"any\":[\"value\"]}}", "unknown", {{"any", {"value"}}}},
    };
    for (const Case& c : cases)
    {
        ASSERT_TRUE(client->Send(c.line + "\n"));
        // Exactly one reply is read for each line. A second one would be taken for the next case's
        // reply and fail there.
        const std::optional<json> reply = client->Next(Scaled(5s));
        ASSERT_TRUE(reply) << c.line;
        EXPECT_EQ((*reply)["class"], "ERROR") << c.line;
        EXPECT_NE((*reply).value("message", "").find(c.message), std::string::npos)
            << c.line << " -> " << *reply;
        if (c.id.is_null())
        {
            EXPECT_FALSE(reply->contains("id")) << c.line;
        }
        else
        {
            EXPECT_EQ((*reply)["id"], c.id) << c.line;
        }
    }
    // Blank lines are no requests; the connection still works.
    ASSERT_TRUE(client->Send("\n  \r\n"));
    // If a blank line, or one with only blanks and a carriage return, got an error, that error
    // would be read here in place of the info reply.
    client->SendLine({{"cmd", "info"}, {"id", "last"}});
    const std::optional<json> info = client->Next(Scaled(5s));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["id"], "last");
    EXPECT_EQ(device().log().receivedBytes(), 0u) << "bad input reached the device";
}

TEST_F(ZelpdTest, LineOf4096BytesIsTakenLongerClosesTheConnection)
{
    Start();
    const std::string request = R"({"cmd":"info","id":1})";
    auto exact = Connect();
    // The request is 21 bytes, so 4075 blanks fill it up to 4096. The newline does not count
    // towards the limit.
    ASSERT_TRUE(exact->Send(request + std::string(4096 - request.size(), ' ') + "\n"));
    const std::optional<json> info = exact->Next(Scaled(5s));
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["class"], "DEVICE");

    // One byte over, 4097, tests the limit itself; a megabyte over tests a line that arrives in
    // many pieces.
    for (const std::size_t extra : {std::size_t{1}, std::size_t{1024 * 1024}})
    {
        auto longer = Connect();
        // The result is not checked: the daemon may close the connection while the rest of the
        // line is still being sent.
        longer->Send(request + std::string(4096 - request.size() + extra, ' ') + "\n");
        const std::optional<json> error = longer->Next(Scaled(5s));
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["class"], "ERROR");
        EXPECT_NE((*error)["message"].get<std::string>().find("too long"), std::string::npos);
        EXPECT_TRUE(longer->WaitClosed(Scaled(5s)));
    }
    exact->SendLine({{"cmd", "info"}});
    EXPECT_TRUE(exact->Next(Scaled(5s))) << "the other client was affected";
}

TEST_F(ZelpdTest, IncompleteLineDropsItsClientSilentWatchersStay)
{
    Start({"--line-timeout", "1"});
    auto watcher = Watcher(false);
    auto partial = Connect();
    // Taken before the send, so the time measured cannot come out shorter than the daemon's own.
    const auto sent = Clock::now();
    // There is no newline, so the line stays unfinished and its time-out runs.
    partial->Send(R"({"cmd":)");
    const std::optional<json> error = partial->Next(Scaled(10s));
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["class"], "ERROR");
    EXPECT_TRUE(partial->WaitClosed(Scaled(5s)));
    // Not scaled, since it is a lower bound: the daemon was given 1 second however slow the
    // machine is.
    EXPECT_GE(Clock::now() - sent, 1s);
    watcher->SendLine({{"cmd", "info"}});
    EXPECT_TRUE(watcher->Next(Scaled(5s))) << "a watcher that never sent was dropped";
}

TEST_F(ZelpdTest, ClientsPastMaxClientsGetAnErrorAndAreClosed)
{
    Start({"--max-clients", "2"});
    auto first = Connect();
    auto second = Connect();
    Client third(SocketPath());
    // The connection itself succeeds, and the refusal comes as a line over it.
    ASSERT_TRUE(third.connected());
    const std::optional<json> refused = third.Next(Scaled(5s));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["class"], "ERROR");
    EXPECT_NE((*refused)["message"].get<std::string>().find("at most 2"), std::string::npos);
    EXPECT_TRUE(third.WaitClosed(Scaled(5s)));
    // A place that frees up is taken again.
    first.reset();
    // The daemon learns of the closed socket a little later. A client that connected before then
    // would still be the third and be refused.
    ASSERT_TRUE(daemon_->WaitForLog("left", Scaled(5s)));
    auto again = Connect();
    again->SendLine({{"cmd", "info"}});
    EXPECT_TRUE(again->Next(Scaled(5s)));
}

TEST_F(ZelpdTest, SeventeenthWaitingRequestIsBusy)
{
    Start();
    // Each reading takes a while, so that the requests pile up.
    device().setReplyShape({std::chrono::milliseconds(100), 0, {}});
    auto client = Connect();
    std::string burst;
    for (int id = 1; id <= 20; ++id)
    {
        burst += json({{"cmd", "read"}, {"id", id}}).dump() + "\n";
    }
    // Sent in one piece, so that all 20 requests are there well before the first reading is done.
    ASSERT_TRUE(client->Send(burst));
    std::vector<int> busy;
    std::vector<int> readings;
    // Each request gets one reply of either kind, so the loop ends when all 20 are accounted for.
    while (busy.size() + readings.size() < 20)
    {
        const std::optional<json> reply = client->Next(Scaled(10s));
        ASSERT_TRUE(reply);
        if ((*reply)["class"] == "ERROR")
        {
            EXPECT_EQ((*reply)["message"], "busy");
            busy.push_back((*reply)["id"].get<int>());
        }
        else
        {
            EXPECT_EQ((*reply)["class"], "READING");
            // The busy answers do not wait for the device.
            EXPECT_EQ(busy.size(), 4u) << "a reading came before the busy answers";
            readings.push_back((*reply)["id"].get<int>());
        }
    }
    // Sixteen places take ids 1 to 16, and the last four find none free.
    EXPECT_EQ(busy, (std::vector<int>{17, 18, 19, 20}));
    std::vector<int> first16(16);
    std::iota(first16.begin(), first16.end(), 1);
    EXPECT_EQ(readings, first16) << "device replies out of request order";
}

TEST_F(ZelpdTest, IntervalReadingWaitsForAtMostOneClientExchange)
{
    // Raw commands whose answers take 50 ms each, queued 16 deep by one
    // client, while another watches readings every 20 ms.
    device().setRawHandler([](const Bytes&) { return Bytes{0xAA}; });
    device().setReplyShape({std::chrono::milliseconds(50), 0, {}});
    Start({"--allow-raw", "--interval", "20"});
    auto watcher = Watcher(true);
    auto busy = Connect();
    std::string burst;
    for (int id = 1; id <= 16; ++id)
    {
        // Sixteen commands just fit the queue, so none is refused as busy. At 50 ms each they last
        // at least 800 ms, and a reading falls due during every one of them.
        burst += json({{"cmd", "raw"}, {"hex", "42"}, {"reply", 1}, {"id", id}}).dump() + "\n";
    }
    ASSERT_TRUE(busy->Send(burst));
    int done = 0;
    while (done < 16)
    {
        const std::optional<json> reply = busy->Next(Scaled(10s));
        ASSERT_TRUE(reply);
        // Only RAW replies count; if one were an error instead, the loop would run into the
        // time-out of Next and fail.
        done += (*reply)["class"] == "RAW" ? 1 : 0;
    }
    watcher->Pump();
    // In the device's order of requests, no two raw commands follow each
    // other while a reading is wanted (always, at a 20 ms interval).
    const std::vector<Bytes> requests = device().requests();
    const auto firstRaw = std::find(requests.begin(), requests.end(), Bytes{0x42});
    // base() of the reverse iterator points just past the last 0x42, so the loop below runs from
    // the first raw command through the last one.
    const auto lastRaw = std::find(requests.rbegin(), requests.rend(), Bytes{0x42}).base();
    ASSERT_NE(firstRaw, requests.end());
    int raws = 0;
    for (auto it = firstRaw; it != lastRaw; ++it)
    {
        if (*it == Bytes{0x42})
        {
            ++raws;
            // The first test also keeps it - 1 from being looked at when the first raw command
            // opens the list. The order 42, reading, 42 passes; 42, 42 fails.
            EXPECT_TRUE(it == firstRaw || *(it - 1) != Bytes{0x42})
                << "two client exchanges in a row ahead of the interval's reading";
        }
    }
    EXPECT_EQ(raws, 16);
}

TEST_F(ZelpdTest, RequestsWhileDisconnected)
{
    Start();
    auto watcher = Watcher(false);
    port_->unplug();
    // Waiting for this event makes sure the daemon knows of the unplug before the new client asks.
    EXPECT_EQ(watcher->NextOf("DEVICE", Scaled(10s)),
              json({{"class", "DEVICE"}, {"connected", false}}));
    auto client = Connect();
    client->SendLine({{"cmd", "info"}, {"id", 1}});
    // Port, path, serial number, model and hardware are left out while no device is there; the
    // version stays.
    EXPECT_EQ(client->Next(Scaled(5s)),
              json({{"class", "DEVICE"}, {"id", 1}, {"connected", false}, {"version", "1.0.1.1"}}));
    // Both requests use id 2, so one expected error serves for both.
    for (const json& request : {json({{"cmd", "read"}, {"id", 2}}),
                                json({{"cmd", "set"}, {"values", {1, 2, 3, 4}}, {"id", 2}})})
    {
        client->SendLine(request);
        EXPECT_EQ(
            client->Next(Scaled(5s)),
            json({{"class", "ERROR"}, {"id", 2}, {"message", "the device is not connected"}}));
    }
    // A new watcher hears the current state.
    Watcher(false, false);
}

TEST_F(ZelpdTest, ClientThatShutsItsSideDownStillGetsItsReplies)
{
    Start();
    auto client = Connect();
    client->SendLine({{"cmd", "read"}, {"id", 1}});
    // Ends only the client's sending side. The daemon sees the end of input while the reading may
    // still be under way, and must not take that for a client that is gone.
    ASSERT_EQ(shutdown(client->fd(), SHUT_WR), 0);
    const std::optional<json> reading = client->Next(Scaled(5s));
    ASSERT_TRUE(reading);
    EXPECT_EQ((*reading)["class"], "READING");
    // With the last reply delivered and no more input to come, the daemon closes its side by
    // itself.
    EXPECT_TRUE(client->WaitClosed(Scaled(5s)));
}

} // namespace
} // namespace zelpd_test
