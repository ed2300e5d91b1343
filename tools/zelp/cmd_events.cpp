// zelp events: connections and disconnections as they happen.
#include "cli.h"

#include <zelp.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace zelpcli
{

namespace
{

// Connection events travel from the library's connection thread to the main
// thread through a pipe; the main thread does all the printing.
struct EventMessage
{
    // Fixed-width fields, filled by OnConnection and read back whole by RunEvents. The event
    // carries its own time, so a line shows when the change happened, not when it was printed.
    std::int64_t seconds;
    std::int32_t nanoseconds;
    std::int32_t connected;
    char serial[32];
};
// A pipe write of at most PIPE_BUF bytes is never split, so the reader's fixed-size reads stay
// aligned on message boundaries. Keep this true when adding fields.
static_assert(sizeof(EventMessage) <= PIPE_BUF, "one event is one atomic pipe write");

// Element 0 is the read end for the main thread, element 1 the write end for OnConnection.
int g_eventPipe[2] = {-1, -1};
// Atomic because the connection thread adds to it while the main thread reads it.
std::atomic<unsigned> g_nLostEvents{0};

void OnConnection(bool connected)
{
    EventMessage message;
    // Clearing the whole struct leaves the serial empty for a disconnection and puts no stray
    // stack bytes into the pipe.
    std::memset(&message, 0, sizeof message);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    message.seconds = now.tv_sec;
    message.nanoseconds = static_cast<std::int32_t>(now.tv_nsec);
    message.connected = connected ? 1 : 0;
    if (connected)
    {
        std::snprintf(message.serial, sizeof message.serial, "%s", ZELPGetSerialNumber());
    }
    // Never block the library's thread: with the pipe full the event is lost
    // and counted.
    if (write(g_eventPipe[1], &message, sizeof message) != static_cast<ssize_t>(sizeof message))
    {
        g_nLostEvents.fetch_add(1);
    }
}

std::string TimeStamp(const timespec& when)
{
    const time_t seconds = when.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    char date[32];
    char zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char text[64];
    // Milliseconds are cut, not rounded: 123999999 ns gives .123, so the fraction cannot reach
    // 1000 and need a carry into the seconds.
    std::snprintf(text, sizeof text, "%s.%03d%s", date, static_cast<int>(when.tv_nsec / 1000000),
                  zone);
    return text;
}

int RunEvents(const Command&, const Options& options)
{
    if (options.daemon)
    {
        return DaemonEvents(options);
    }
    // The pipe must exist before ZELPInit, because the callback may write to it as soon as the
    // connection thread runs.
    if (!MakePipe(g_eventPipe))
    {
        Error("cannot create a pipe: %s", std::strerror(errno));
        return kExitSystem;
    }
    WaitingNotes notes(options);
    if (!ZELPInit(OnConnection))
    {
        Error("the library could not start its connection thread");
        return kExitSystem;
    }
    if (isatty(STDERR_FILENO))
    {
        std::fprintf(stderr, "zelp: watching %s; stop with Ctrl-C\n", NodeRange(Options()).c_str());
    }
    // A negative count means the option was not given; like 0 it runs until interrupted.
    const long long count = options.count < 0 ? 0 : options.count;
    long long seen = 0;
    unsigned lostReported = 0;
    bool connected = false;
    while (!Interrupted() && (count == 0 || seen < count))
    {
        if (!connected)
        {
            notes.Update();
        }
        // The third entry asks for nothing: it reports an error or hang-up on
        // stdout, so a closed pipe (`zelp events | head -1`) ends the command
        // at once instead of at the next event.
        pollfd fds[3] = {
            {g_eventPipe[0], POLLIN, 0}, {SignalFd(), POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        // While no device is there, look at the search now and then: a pass
        // ends about once a second.
        const int timeout = connected ? -1 : 200;
        // A signal that interrupts poll is no failure: control falls through and the loop
        // condition then checks Interrupted().
        if (poll(fds, 3, timeout) < 0 && errno != EINTR)
        {
            Error("poll failed: %s", std::strerror(errno));
            return kExitSystem;
        }
        // A pending event goes first even when stdout has closed; printing it then finds the
        // closed output and ends the command the same way.
        if ((fds[2].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
            (fds[0].revents & POLLIN) == 0)
        {
            return kExitOk; // the reader has gone
        }
        EventMessage message;
        // Takes all queued events before polling again. The count is tested before the read, so
        // with --count 1 and two events queued the second is not read. The loop ends on a read
        // that gives no whole message, so the read end must not block when empty.
        while ((count == 0 || seen < count) && read(g_eventPipe[0], &message, sizeof message) ==
                                                   static_cast<ssize_t>(sizeof message))
        {
            ++seen;
            // The latest event decides the next pass: connected waits in poll without a timeout,
            // disconnected polls every 200 ms and updates the waiting notes.
            connected = message.connected != 0;
            notes.Restart();
            message.serial[sizeof message.serial - 1] = '\0';
            timespec when;
            when.tv_sec = static_cast<time_t>(message.seconds);
            when.tv_nsec = message.nanoseconds;
            if (!PrintEvent(when, message.connected != 0, message.serial, options.json))
            {
                return kExitOk; // the reader has gone
            }
        }
        const unsigned lost = g_nLostEvents.load();
        if (lost != lostReported)
        {
            // Reports just the losses since the last note: with 5 lost in all and 3 already
            // reported, it says 2.
            Note(std::to_string(lost - lostReported) + " events were lost (output too slow)");
            lostReported = lost;
        }
    }
    return kExitOk;
}

} // namespace

// Prints one event as a line of text or a JSON object and flushes it, so a reader on a pipe sees
// it at once. False means the output could not be written, which RunEvents takes as the end of the
// command.
bool PrintEvent(const timespec& when, bool connected, const std::string& serial, bool json)
{
    const std::string stamp = TimeStamp(when);
    if (json)
    {
        // JsonString supplies the quotes around the time; the event word is a fixed literal and is
        // quoted in the format.
        std::printf("{\"time\":%s,\"event\":\"%s\"", JsonString(stamp.c_str()).c_str(),
                    connected ? "connected" : "disconnected");
        if (connected)
        {
            std::printf(",\"serial\":%s", JsonString(serial.c_str()).c_str());
        }
        std::printf("}\n");
    }
    else if (connected)
    {
        std::printf("%s connected %s\n", stamp.c_str(), serial.c_str());
    }
    else
    {
        std::printf("%s disconnected\n", stamp.c_str());
    }
    return FlushOutput();
}

// A const object at namespace scope is local to its file by default; extern makes this one visible
// to the others.
extern const Command kEventsCommand = {
    "events",
    "events [--count N] [--serial TEXT] [--usb-id LIST] [--daemon[=PATH]] [--json]",
    "print connections and disconnections until interrupted",
    "Watches every node /dev/ttyACM0 to /dev/ttyACM127 and prints each connection\n"
    "and disconnection with its local time stamp, one a line:\n"
    "  2025-01-31T12:00:00.123+0100 connected TAV0517-220042\n"
    "  2025-01-31T12:00:09.456+0100 disconnected\n"
    "While no device is there it says why on stderr, \"zelp: waiting for the device\n"
    "on NODES: REASON\", each time the reason changes: no node, a node this user may\n"
    "not open (and the group to join), a node another program holds (and which),\n"
    "nodes that gave no answer, the USB filter.\n"
    "Runs until SIGINT or SIGTERM (exit 0).\n"
    "  --count N      stop after N events (default 0: until interrupted)\n",
    kOptCount | kOptUsbId | kOptSerial | kOptDaemon | kOptJson,
    0,
    0,
    true,
    RunEvents,
    nullptr,
};

} // namespace zelpcli
