// Connecting for the zelp tool: the library's search on the options' node,
// a wait for its report that Ctrl-C cuts short, and a failure report that says why (no node, no
// answer, or a node this user may not open and the group to join).
#include "cli.h"

#include <zelp.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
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
    const int first = options.port >= 0 ? options.port : kFirstNode;
    const int last = options.port >= 0 ? options.port : kLastNode;
    for (int node = first; node <= last; ++node)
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

bool InGroup(gid_t gid)
{
    if (getegid() == gid)
    {
        return true;
    }
    const int count = getgroups(0, nullptr);
    if (count <= 0)
    {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    for (int i = 0; i < got; ++i)
    {
        if (groups[static_cast<std::size_t>(i)] == gid)
        {
            return true;
        }
    }
    return false;
}

// True when the user is listed as a member of the group in the group
// database (so a new login session would have it).
bool ListedInGroup(const group* entry)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || entry->gr_mem == nullptr)
    {
        return false;
    }
    for (char** member = entry->gr_mem; *member != nullptr; ++member)
    {
        if (std::strcmp(*member, user->pw_name) == 0)
        {
            return true;
        }
    }
    return user->pw_gid == entry->gr_gid;
}

int ReportPermission(const NodeSurvey& survey)
{
    std::string nodes;
    for (std::size_t i = 0; i < survey.denied.size(); ++i)
    {
        nodes += (i == 0 ? "" : ", ") + NodePath(survey.denied[i]);
    }
    Error("cannot open %s: permission denied", nodes.c_str());

    const std::string first = NodePath(survey.denied.front());
    struct stat info;
    if (stat(first.c_str(), &info) != 0)
    {
        return kExitPermission;
    }
    const group* entry = getgrgid(info.st_gid);
    std::string name = entry != nullptr ? entry->gr_name : std::to_string(info.st_gid);
    const unsigned mode = info.st_mode & 0777;
    const bool groupMayUse = (mode & 060) == 060 && info.st_gid != 0;
    if (!groupMayUse)
    {
        std::fprintf(stderr,
                     "zelp: %s has mode %03o and group '%s', so only its owner may use it;\n"
                     "      a udev rule should give it a group with read and write access,\n"
                     "      for example GROUP=\"dialout\", MODE=\"0660\"\n",
                     first.c_str(), mode, name.c_str());
    }
    else if (InGroup(info.st_gid))
    {
        std::fprintf(stderr,
                     "zelp: %s belongs to group '%s', which this process has, and still\n"
                     "      may not be opened (mode %03o)\n",
                     first.c_str(), name.c_str(), mode);
    }
    else if (entry != nullptr && ListedInGroup(entry))
    {
        std::fprintf(stderr,
                     "zelp: %s belongs to group '%s'; you are a member, but this session\n"
                     "      started before you joined it: log in again (or run 'newgrp %s')\n",
                     first.c_str(), name.c_str(), name.c_str());
    }
    else
    {
        std::fprintf(stderr,
                     "zelp: %s belongs to group '%s'; join that group to use the device:\n"
                     "        sudo usermod -aG %s \"$USER\"\n"
                     "      then log out and in again\n",
                     first.c_str(), name.c_str(), name.c_str());
    }
    return kExitPermission;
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
// time-out has passed and at least one search pass has ended (so that a
// time-out of 0 still looks once).
Wait WaitForDevice(unsigned timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout);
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
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int slice = static_cast<int>(std::min<long long>(left, 1000));
        if (left <= 0)
        {
            ZELP_SEARCH_STATUS status;
            std::memset(&status, 0, sizeof status);
            ZELPGetSearchStatus(&status);
            if (status.nResult != ZELP_SEARCH_NONE)
            {
                return Wait::TimedOut;
            }
            slice = 20; // the first pass is still under way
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

int Connect(const Options& options)
{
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
    if (!ZELPInitPort(options.port, OnReport))
    {
        Error("the library could not start its connection thread");
        return kExitSystem;
    }
    const Wait result = WaitForDevice(options.timeout);
    if (result == Wait::Connected)
    {
        return kExitOk;
    }
    if (result == Wait::Interrupted)
    {
        Error("interrupted");
        return kExitInterrupted;
    }
    ZELPFree();
    const NodeSurvey after = SurveyNodes(options);
    if (!after.denied.empty())
    {
        return ReportPermission(after);
    }
    std::string why;
    if (after.existing.empty())
    {
        why = options.port >= 0 ? " (the node does not exist)" : " (no /dev/ttyACM node exists)";
    }
    Error("no device answered on %s within %u ms%s", NodeRange(options).c_str(), options.timeout,
          why.c_str());
    return kExitNoDevice;
}

} // namespace zelpcli
