// The zelp tool's connection to zelpd: the socket found as FindDaemonSocket
// says, the greeting, the watch of connection changes, and requests matched
// to their replies by id (docs/protocol.md).  Every wait also ends on SIGINT
// and SIGTERM.
#pragma once

#include "cli.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <string>

namespace zelpcli
{

using json = nlohmann::json;

class DaemonConnection
{
  public:
    DaemonConnection() = default;
    ~DaemonConnection();
    DaemonConnection(const DaemonConnection&) = delete;
    DaemonConnection& operator=(const DaemonConnection&) = delete;

    // Connects, takes the greeting and starts watching connection changes.
    // Returns kExitOk, or the exit code of the failure, which it has
    // reported: 3 when no zelpd listens there, 4 when its socket may not be
    // opened, 1 when zelpd refuses the connection.
    int Open(const Options& options);
    const std::string& path() const { return path_; }
    // zelpd's device as zelpd last told.
    bool connected() const { return connected_; }

    // Waits until zelpd has the device, at most the options' --timeout
    // (none with 'forever'); with `notes` (and always with 'forever') it says
    // on stderr that it waits.  Returns kExitOk or the reported failure: 3
    // when it did not come, 130 on a signal, 1 when zelpd has gone.
    int WaitForDevice(const Options& options, bool notes = false);

    // Sends `request` with an id of its own; returns the id.  False in
    // `*sent` when zelpd has gone.
    long long Send(json request, bool* sent);
    // Sends `request` and waits for its reply.  Returns kExitOk with the
    // reply, or the reported failure (130 on a signal, 1 when zelpd has gone).
    int Ask(json request, json* reply);

    enum class Next
    {
        Line,        // *line holds a line: an event or a reply
        TimedOut,    // nothing within the time
        Interrupted, // SIGINT or SIGTERM
        Closed,      // zelpd has gone (reported)
        OutputGone,  // with watchOutput: stdout's reader has gone
    };
    // The next line, the events that came during Ask() first, waiting up to
    // `timeoutMs` (-1: no limit).  DEVICE events update connected().
    Next Read(json* line, int timeoutMs, bool watchOutput = false);

    // "zelpd at PATH", for messages.
    std::string Name() const { return "zelpd at " + path_; }

  private:
    Next ReadLine(json* line, int timeoutMs, bool watchOutput);
    void Seen(const json& line);

    int fd_ = -1;
    std::string path_;
    std::string buffer_;
    std::deque<json> early_; // lines that came while Ask() waited for its reply
    bool connected_ = false;
    long long nextId_ = 1;
};

// True for a line that is a reply (it echoes an id), false for an event.
inline bool IsReply(const json& line)
{
    return line.contains("id");
}

} // namespace zelpcli
