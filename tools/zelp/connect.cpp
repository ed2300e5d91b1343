// Connecting for the zelp tool: the library's search on the options' node,
// a wait for its report that Ctrl-C cuts short, notes while it waits and a
// failure report that say why from what the search saw (SearchReason in
// reason.cpp), also when only devices with another serial number than
// --serial's answered.
#include "cli.h"

#include <zelp.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace zelpcli
{

std::string NodePath(int node)
{
    return "/dev/ttyACM" + std::to_string(node);
}

std::string NodeRange(const Options& options)
{
    if (options.port >= 0)
    {
        return NodePath(options.port);
    }
    return NodePath(kFirstNode) + " to " + NodePath(kLastNode);
}

namespace
{

struct NodeSurvey
{
    std::vector<int> existing;
    std::vector<int> denied; // exist, but this process may not read and write them
};

NodeSurvey SurveyNodes(const Options& options)
{
    NodeSurvey survey;
    std::vector<int> nodes;
    if (options.port >= 0)
    {
        nodes.push_back(options.port); // any number, up to INT_MAX
    }
    else
    {
        for (int node = kFirstNode; node <= kLastNode; ++node)
        {
            nodes.push_back(node);
        }
    }
    for (const int node : nodes)
    {
        const std::string path = NodePath(node);
        struct stat info;
        if (stat(path.c_str(), &info) != 0)
        {
            continue;
        }
        survey.existing.push_back(node);
        if (access(path.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
        {
            survey.denied.push_back(node);
        }
    }
    return survey;
}

// The first line of PermissionLines() is the error, the others what to do
// (with --json: after a "; ").
int ReportPermission(const std::vector<std::string>& lines)
{
    ErrorLines({lines.front()});
    if (lines.size() > 1)
    {
        ErrorLines(std::vector<std::string>(lines.begin() + 1, lines.end()));
    }
    return kExitPermission;
}

int ReportPermission(const NodeSurvey& survey)
{
    std::string nodes;
    for (std::size_t i = 0; i < survey.denied.size(); ++i)
    {
        nodes += (i == 0 ? "" : ", ") + NodePath(survey.denied[i]);
    }
    return ReportPermission(PermissionLines(nodes, NodePath(survey.denied.front())));
}

// Says why no device answered, from what the last search pass saw.
int ReportNoDevice(const Options& options)
{
    const Reason reason = SearchReason(LastSearch(), options);
    if (reason.exitCode == kExitPermission)
    {
        return ReportPermission(reason.lines);
    }
    std::vector<std::string> lines = reason.lines;
    const std::string head = "no device answered on " + NodeRange(options) + " within " +
                             std::to_string(options.timeout) + " ms";
    if (lines[0].empty())
    {
        lines[0] = head;
    }
    else
    {
        lines[0] = head + (reason.aside ? " (" + lines[0] + ")" : ": " + lines[0]);
    }
    ErrorLines(lines);
    return reason.exitCode;
}

// The library's reports reach the main thread through a pipe, so that the
// wait for the device also wakes on SIGINT and SIGTERM.
int g_reportPipe[2] = {-1, -1};
std::atomic<int> g_nLastReport{-1}; // -1: none yet, 0: false, 1: true

void OnReport(bool connected)
{
    g_nLastReport.store(connected ? 1 : 0);
    const char byte = connected ? 1 : 0;
    [[maybe_unused]] ssize_t written = write(g_reportPipe[1], &byte, 1);
}

enum class Wait
{
    Connected,
    Interrupted,
    TimedOut
};

// Waits until the library reports the device, a signal arrives, or the
// time-out has passed and at least one search pass of this search has ended
// (so that a time-out of 0 still looks once); with `forever`, no time-out.
// With `notes`, says why the device is not there while the wait goes on.
Wait WaitForDevice(const Options& options, int passesBefore, WaitingNotes* notes)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(options.timeout);
    // A pass ends about once a second: looking five times as often says a
    // new reason soon enough.
    const long long longest = notes != nullptr ? 200 : 1000;
    for (;;)
    {
        if (g_nLastReport.load() == 1)
        {
            return Wait::Connected;
        }
        if (Interrupted())
        {
            return Wait::Interrupted;
        }
        const long long left =
            options.forever
                ? longest
                : std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int slice = static_cast<int>(std::min(left, longest));
        if (left <= 0)
        {
            if (LastSearch().Status.nPasses != passesBefore)
            {
                return Wait::TimedOut;
            }
            slice = 20; // the first pass of this search is still under way
        }
        else if (notes != nullptr)
        {
            notes->Update();
        }
        pollfd fds[2] = {{g_reportPipe[0], POLLIN, 0}, {SignalFd(), POLLIN, 0}};
        if (poll(fds, 2, slice) > 0 && (fds[0].revents & POLLIN) != 0)
        {
            char drain[16];
            while (read(g_reportPipe[0], drain, sizeof drain) > 0)
            {
            }
        }
    }
}

} // namespace

bool Disconnected()
{
    return g_nLastReport.load() == 0;
}

WaitingNotes::WaitingNotes(const Options& options) : options_(options)
{
    Restart();
}

void WaitingNotes::Update()
{
    ZELP_SEARCH_DETAILS details = LastSearch();
    const int result = details.Status.nResult;
    if (details.Status.nPasses == passes_ || result == ZELP_SEARCH_NONE ||
        result == ZELP_SEARCH_FOUND)
    {
        return;
    }
    passes_ = details.Status.nPasses;
    // A pass that saw the same as the last one said says nothing new, even
    // where its words would differ: a holder's name is read from /proc, and
    // a holder that has gone meanwhile has none.
    details.Status.nPasses = 0;
    if (std::memcmp(&details, &seen_, sizeof details) == 0)
    {
        return;
    }
    seen_ = details;
    std::vector<std::string> lines = SearchReason(details, options_).lines;
    lines[0] = "waiting for the device on " + NodeRange(options_) +
               (lines[0].empty() ? "" : ": " + lines[0]);
    std::string text;
    for (const std::string& line : lines)
    {
        text += line + "\n";
    }
    if (text != said_)
    {
        NoteLines(lines);
        said_ = text;
    }
}

void WaitingNotes::Restart()
{
    passes_ = LastSearch().Status.nPasses;
    std::memset(&seen_, 0, sizeof seen_);
    said_.clear();
}

int Connect(const Options& options, bool notesWhileWaiting)
{
    // Nothing to wait for when every node there is may not be opened.
    const NodeSurvey before = SurveyNodes(options);
    if (!before.existing.empty() && before.denied.size() == before.existing.size())
    {
        return ReportPermission(before);
    }
    // ZELPInitPort with a callback of our own rather than ZELPConnect, which
    // would block through the whole time-out whatever the user types, and
    // would leave us deaf to a later disconnection.
    if (g_reportPipe[0] < 0 && !MakePipe(g_reportPipe))
    {
        Error("cannot create a pipe: %s", std::strerror(errno));
        return kExitSystem;
    }
    const int passesBefore = LastSearch().Status.nPasses;
    WaitingNotes notes(options);
    if (!ZELPInitPort(options.port, OnReport))
    {
        Error("the library could not start its connection thread");
        return kExitSystem;
    }
    const Wait result = WaitForDevice(options, passesBefore,
                                      notesWhileWaiting || options.forever ? &notes : nullptr);
    if (result == Wait::Connected)
    {
        return kExitOk;
    }
    if (result == Wait::Interrupted)
    {
        Error("interrupted");
        return kExitInterrupted;
    }
    // ZELPFree lets the search pass under way end: the status is that of the
    // last pass of this search.
    ZELPFree();
    return ReportNoDevice(options);
}

} // namespace zelpcli
