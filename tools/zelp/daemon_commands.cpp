// info, read, set, raw and events through zelpd: the same requests of the
// device, asked of the daemon that owns it, printed by the same functions
// as the direct commands.  Where zelpd's answer tells less than the library
// would (a raw command's failure is one result code), the message says so.
#include "daemon_client.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>

namespace zelpcli
{

namespace
{

// Opens the connection and waits for the device.
int Ready(DaemonConnection& daemon, const Options& options, bool notes = false)
{
    // Both calls report their own failures, so a command returns this code without a message of
    // its own.
    const int opened = daemon.Open(options);
    return opened != kExitOk ? opened : daemon.WaitForDevice(options, notes);
}

// Ask() of a command that ends with its answer: a signal ends it with 130.
int AskOnce(DaemonConnection& daemon, json request, json* reply)
{
    const int asked = daemon.Ask(std::move(request), reply);
    // The one failure that Ask() leaves unreported.
    if (asked == kExitInterrupted)
    {
        Error("interrupted");
    }
    return asked;
}

std::string Message(const json& reply)
{
    return reply.value("message", std::string());
}

// A reply of another class than `expected`: zelpd refused or failed the
// request, and said why.
int Refused(const DaemonConnection& daemon, const json& reply, const char* what)
{
    // An ERROR shows its message; a reply of some other class is shown whole, since it has no
    // agreed place for a reason.
    Error("%s: %s", (daemon.Name() + " refused " + what).c_str(),
          reply.value("class", "") == "ERROR" ? Message(reply).c_str() : reply.dump().c_str());
    return kExitDevice;
}

// at() and get() throw on a missing field or a wrong type, and the catch turns that into false.
// The outputs may be partly filled by then, so they count only after true.
bool ParseIdentity(const json& reply, std::string* serial, MODEL_INFORMATION* model,
                   HW_INFORMATION* hardware)
{
    try
    {
        const json& m = reply.at("model");
        const json& h = reply.at("hardware");
        *serial = reply.at("serial").get<std::string>();
        const std::string m1 = m.at("chModel1").get<std::string>();
        const std::string m2 = m.at("chModel2").get<std::string>();
        // Only the first character is kept: "AB" gives 'A', and an empty string gives NUL. The
        // next two fields come as numbers instead and are cast to char.
        model->chModel1 = m1.empty() ? '\0' : m1[0];
        model->chModel2 = m2.empty() ? '\0' : m2[0];
        model->chModel3 = static_cast<char>(m.at("chModel3").get<int>());
        model->chModel4 = static_cast<char>(m.at("chModel4").get<int>());
        model->nModel5 = m.at("nModel5").get<int>();
        model->nModel6 = m.at("nModel6").get<int>();
        hardware->nHW1 = h.at("nHW1").get<int>();
        hardware->nHW2 = h.at("nHW2").get<int>();
        hardware->nHW3 = h.at("nHW3").get<int>();
        return true;
    }
    catch (const json::exception&)
    {
        return false;
    }
}

// Wants exactly five integer fields and a number as the value. On false, field may already hold
// some of the new numbers.
bool ParseReading(const json& reply, int field[5], double* value)
{
    try
    {
        const json& fields = reply.at("fields");
        if (!fields.is_array() || fields.size() != 5)
        {
            return false;
        }
        for (std::size_t i = 0; i < 5; ++i)
        {
            field[i] = fields[i].get<int>();
        }
        *value = reply.at("value").get<double>();
        return true;
    }
    catch (const json::exception&)
    {
        return false;
    }
}

// For a reply of the expected class whose contents do not fit; one of another class goes to
// Refused().
int Malformed(const DaemonConnection& daemon, const json& reply)
{
    Error("%s sent a malformed answer: %s", daemon.Name().c_str(), reply.dump().c_str());
    return kExitDevice;
}

} // namespace

int DaemonInfo(const Options& options)
{
    DaemonConnection daemon;
    const int ready = Ready(daemon, options);
    if (ready != kExitOk)
    {
        return ready;
    }
    json reply;
    const int asked = AskOnce(daemon, {{"cmd", "info"}}, &reply);
    if (asked != kExitOk)
    {
        return asked;
    }
    if (reply.value("class", "") != "DEVICE")
    {
        return Refused(daemon, reply, "the request");
    }
    // The device was there when Ready() returned, but it can go before zelpd answers the request.
    if (!reply.value("connected", false))
    {
        Error("no device at %s: it has just gone", daemon.Name().c_str());
        return kExitNoDevice;
    }
    std::string serial;
    MODEL_INFORMATION model;
    HW_INFORMATION hardware;
    // Cleared first, so that nothing ParseIdentity() leaves unset is indeterminate when the
    // structures are printed.
    std::memset(&model, 0, sizeof model);
    std::memset(&hardware, 0, sizeof hardware);
    if (!ParseIdentity(reply, &serial, &model, &hardware))
    {
        return Malformed(daemon, reply);
    }
    PrintIdentity(serial.c_str(), model, hardware, options.json);
    return kExitOk;
}

int DaemonRead(const Options& options)
{
    DaemonConnection daemon;
    const int ready = Ready(daemon, options, true);
    if (ready != kExitOk)
    {
        return ready;
    }
    // A negative count means one reading, while 0 goes on without end.
    const long long count = options.count < 0 ? 1 : options.count;
    int failures = 0;
    for (long long i = 0; count == 0 || i < count; ++i)
    {
        // Pauses between readings only: a count of 3 pauses twice, before the second and the
        // third. When Pause() returns false, the exit code still follows from the readings made so
        // far.
        if (i > 0 && !Pause(options.interval))
        {
            break;
        }
        json reply;
        // Ask() rather than AskOnce(): a signal is a normal way to end a series, so it brings no
        // message and no 130.
        const int asked = daemon.Ask({{"cmd", "read"}}, &reply);
        if (asked == kExitInterrupted)
        {
            break;
        }
        if (asked != kExitOk)
        {
            return asked;
        }
        int field[5] = {0, 0, 0, 0, 0};
        double value = 0.0;
        if (reply.value("class", "") == "READING")
        {
            if (!ParseReading(reply, field, &value))
            {
                return Malformed(daemon, reply);
            }
            if (!PrintReading(field, value, options.json))
            {
                break; // the reader has gone
            }
            continue;
        }
        // An exchange that failed has its result code; without one zelpd
        // had no device to ask.
        const std::string why = reply.contains("result") ? "no valid reply from the device"
                                : !daemon.connected()    ? "disconnected (waiting for the device)"
                                                         : Message(reply);
        // A failed reading does not end the series; a lost connection or a malformed reply, above,
        // does. The number printed counts from 1.
        ErrorNow(kExitDevice, "reading " + std::to_string(i + 1) + " failed: " + why);
        ++failures;
    }
    // One failed reading is enough for kExitDevice, however many succeeded.
    return failures == 0 ? kExitOk : kExitDevice;
}

// Only the first `count` values go to zelpd, while the frame text for the messages is made from
// the params array here, not from zelpd's reply. `count` must not exceed 5.
int DaemonSet(const Options& options, const int params[5], std::size_t count)
{
    DaemonConnection daemon;
    const int ready = Ready(daemon, options);
    if (ready != kExitOk)
    {
        return ready;
    }
    json values = json::array();
    for (std::size_t i = 0; i < count; ++i)
    {
        values.push_back(params[i]);
    }
    json reply;
    const int asked = AskOnce(daemon, {{"cmd", "set"}, {"values", values}}, &reply);
    if (asked != kExitOk)
    {
        return asked;
    }
    const std::string frame = SettingFrameText(params);
    if (reply.value("class", "") == "OK")
    {
        std::printf("sent %s\n", frame.c_str());
        return kExitOk;
    }
    // The order of these checks matters: a result code is the most exact reason, then a
    // disconnection, which Ask() may have noted while it waited, and only then zelpd's own
    // message.
    if (reply.contains("result") && reply["result"].is_number_integer())
    {
        return NotSentError("the setting frame " + frame, reply["result"].get<int>());
    }
    if (!daemon.connected())
    {
        Error("the setting frame %s was not sent: disconnected", frame.c_str());
        return kExitDevice;
    }
    return Refused(daemon, reply, "the setting");
}

int DaemonRaw(const Options& options, const std::vector<unsigned char>& bytes)
{
    DaemonConnection daemon;
    const int ready = Ready(daemon, options);
    if (ready != kExitOk)
    {
        return ready;
    }
    json reply;
    const int asked = AskOnce(
        daemon,
        {{"cmd", "raw"}, {"hex", Hex(bytes.data(), bytes.size())}, {"reply", options.reply}},
        &reply);
    if (asked != kExitOk)
    {
        return asked;
    }
    if (reply.value("class", "") != "RAW")
    {
        return Refused(daemon, reply, "the raw command");
    }
    // A missing result becomes -1, which the range check below rejects as malformed.
    const int result = reply.value("result", -1);
    const std::string hex = reply.value("hex", std::string());
    std::vector<unsigned char> got;
    std::string bad;
    // An empty hex is valid and leaves `got` empty without a call of the parser.
    if (result < 0 || result > 2 || (!hex.empty() && !ParseHexArgument(hex, &got, &bad)))
    {
        return Malformed(daemon, reply);
    }
    // One library call at zelpd: a failure does not tell the command that
    // did not go out from the reply that did not come.
    if (result != 0 && options.reply == 0)
    {
        return NotSentError("the command", result);
    }
    if (result == 1)
    {
        Error(!daemon.connected() ? "no reply: disconnected"
                                  : "no reply: the command did not go out, or no reply came "
                                    "within 200 ms");
        return kExitDevice;
    }
    // A short reply is still a success: with 8 bytes asked for and 5 received, the note says "5 of
    // 8", the 5 are printed and the exit code is kExitOk.
    if (result == 2)
    {
        Note("short reply: " + std::to_string(got.size()) + " of " + std::to_string(options.reply) +
             " bytes");
    }
    PrintRaw(bytes, got, options);
    return kExitOk;
}

int DaemonEvents(const Options& options)
{
    DaemonConnection daemon;
    // Open() alone, not Ready(): the command may start without a device, since its arrival is one
    // of the events to show.
    const int opened = daemon.Open(options);
    if (opened != kExitOk)
    {
        return opened;
    }
    if (isatty(STDERR_FILENO))
    {
        std::fprintf(stderr, "zelp: watching the device at %s; stop with Ctrl-C\n",
                     daemon.Name().c_str());
    }
    // A connection is printed with the device's serial number, which an
    // info request asks; the events after it wait for that answer.
    struct Event
    {
        // The time at which the event was queued here, not the time of printing, which may come
        // later.
        timespec when;
        bool connected;
        long long infoId; // 0 once the serial number is known
        std::string serial;
    };
    std::deque<Event> events;
    // Queues an event. A connection sends its info request with Send(), not Ask(), so that the
    // loop below goes on reading; a disconnection has infoId 0 and needs no answer. False means
    // that the request could not be sent, which Send() has reported.
    const auto add = [&](bool connected) -> bool
    {
        Event event{{0, 0}, connected, 0, ""};
        clock_gettime(CLOCK_REALTIME, &event.when);
        if (connected)
        {
            bool sent = false;
            event.infoId = daemon.Send({{"cmd", "info"}}, &sent);
            if (!sent)
            {
                return false;
            }
        }
        events.push_back(event);
        return true;
    };
    // As the library reports it, the first event is the first connection.
    if (daemon.connected() && !add(true))
    {
        return kExitDevice;
    }
    const long long count = options.count < 0 ? 0 : options.count;
    long long seen = 0;
    for (;;)
    {
        // Prints from the front only, which keeps the order. The watch took id 1, so a first
        // connection waits for the answer to id 2; a disconnection queued behind it is ready at
        // once, but is printed only after that answer has released the connection.
        while (!events.empty() && events.front().infoId == 0 && (count == 0 || seen < count))
        {
            const Event& event = events.front();
            if (!PrintEvent(event.when, event.connected, event.serial, options.json))
            {
                return kExitOk; // the reader has gone
            }
            // `event` refers to the front element, so it must not be used after this.
            events.pop_front();
            ++seen;
        }
        // Checked before reading, so that a count already reached does not wait for one more line.
        if (count != 0 && seen >= count)
        {
            return kExitOk;
        }
        json line;
        // No time limit, but stdout is watched too: a reader that leaves ends the command even if
        // no further event comes.
        switch (daemon.Read(&line, -1, true))
        {
        case DaemonConnection::Next::Line:
            break;
        // A signal is the usual way to stop watching, so it counts as success.
        case DaemonConnection::Next::Interrupted:
        case DaemonConnection::Next::OutputGone:
            return kExitOk;
        // In effect Closed, as there is no time limit to run out; ReadLine() has reported it.
        default:
            return kExitDevice;
        }
        if (IsReply(line))
        {
            for (Event& event : events)
            {
                if (event.infoId != 0 && line["id"] == event.infoId)
                {
                    // An answer without a serial number, such as an ERROR, still releases the
                    // event, with an empty serial; otherwise it would hold back all those behind
                    // it.
                    event.serial = line.value("serial", std::string());
                    event.infoId = 0;
                }
            }
        }
        else if (line.value("class", "") == "DEVICE" && !add(line.value("connected", false)))
        {
            return kExitDevice;
        }
    }
}

} // namespace zelpcli
