// Connecting for the zelp tool: the library's search on the options' node,
// a wait for its report that Ctrl-C cuts short, and a failure report that
// says why from what the search saw (ZELPGetSearchStatus): no node, no or
// wrong answers, a node held by another program and which one, a node this
// user may not open and the group to join, or only devices with another
// serial number than --serial's.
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

// The group name (or number) and mode of an existing node.
bool NodeOwner(const std::string& path, std::string* groupName, unsigned* mode, gid_t* gid)
{
    struct stat info;
    if (stat(path.c_str(), &info) != 0)
    {
        return false;
    }
    const group* entry = getgrgid(info.st_gid);
    *groupName = entry != nullptr ? entry->gr_name : std::to_string(info.st_gid);
    *mode = info.st_mode & 0777;
    *gid = info.st_gid;
    return true;
}

// `nodes` may not be opened by this user: says so, with what to do about the
// first of them.
int ReportPermission(const std::string& nodes, const std::string& first)
{
    Error("cannot open %s: permission denied", nodes.c_str());
    std::string name;
    unsigned mode = 0;
    gid_t gid = 0;
    if (!NodeOwner(first, &name, &mode, &gid))
    {
        return kExitPermission;
    }
    const group* entry = getgrgid(gid);
    const bool groupMayUse = (mode & 060) == 060 && gid != 0;
    char octal[16];
    std::snprintf(octal, sizeof octal, "%03o", mode);
    if (!groupMayUse)
    {
        ErrorLines({first + " has mode " + octal + " and group '" + name +
                        "', so only its owner may use it;",
                    "a udev rule should give it a group with read and write access,",
                    "for example GROUP=\"dialout\", MODE=\"0660\""});
    }
    else if (InGroup(gid))
    {
        ErrorLines({first + " belongs to group '" + name + "', which this process has, and still",
                    std::string("may not be opened (mode ") + octal + ")"});
    }
    else if (entry != nullptr && ListedInGroup(entry))
    {
        ErrorLines({first + " belongs to group '" + name + "'; you are a member, but this session",
                    "started before you joined it: log in again (or run 'newgrp " + name + "')"});
    }
    else
    {
        ErrorLines({first + " belongs to group '" + name + "'; join that group to use the device:",
                    "  sudo usermod -aG " + name + " \"$USER\"", "then log out and in again"});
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
    return ReportPermission(nodes, NodePath(survey.denied.front()));
}

// " (1 node opened but did not answer, ...)" from the counts of a search.
std::string AnswerText(const ZELP_SEARCH_STATUS& status)
{
    std::string text;
    const auto add = [&text](int count, const char* one, const char* many)
    {
        if (count > 0)
        {
            text +=
                (text.empty() ? " (" : ", ") + std::to_string(count) + (count == 1 ? one : many);
        }
    };
    add(status.nSilent, " node opened but did not answer", " nodes opened but did not answer");
    add(status.nWrongAnswer, " node answered, but not as the device",
        " nodes answered, but not as the device");
    return text.empty() ? text : text + ")";
}

// Says why no device answered, from what the last search pass saw.
int ReportNoDevice(const Options& options)
{
    ZELP_SEARCH_STATUS status;
    std::memset(&status, 0, sizeof status);
    ZELPGetSearchStatus(&status);
    const std::string node = NodePath(status.nPort >= 0 ? status.nPort : options.port);
    const std::string head = "no device answered on " + NodeRange(options) + " within " +
                             std::to_string(options.timeout) + " ms";
    switch (status.nResult)
    {
    case ZELP_SEARCH_NO_ACCESS:
        if (status.nError == EACCES || status.nError == EPERM)
        {
            const int others = status.nNoAccess - 1;
            return ReportPermission(
                others > 0 ? node + " (and " + std::to_string(others) + " more)" : node, node);
        }
        Error("%s: cannot open %s: %s", head.c_str(), node.c_str(), std::strerror(status.nError));
        return kExitNoDevice;
    case ZELP_SEARCH_BUSY:
    {
        // The listing without probing writes nothing; it names the holder.
        std::vector<ZELP_PORT_INFO> ports(kLastNode - kFirstNode + 1);
        const int count = ZELPListPorts(ports.data(), static_cast<int>(ports.size()), 0);
        int holder = 0;
        for (int i = 0; i < count && i < static_cast<int>(ports.size()); ++i)
        {
            if (ports[static_cast<std::size_t>(i)].nPort == status.nPort)
            {
                holder = ports[static_cast<std::size_t>(i)].nHolderPid;
            }
        }
        Error("%s: %s is in use by %s, which holds it exclusively", head.c_str(), node.c_str(),
              HolderText(holder).c_str());
        return kExitNoDevice;
    }
    case kSearchClosing:
        Error("%s: the previous connection's port %s is still closing", head.c_str(), node.c_str());
        return kExitNoDevice;
    case ZELP_SEARCH_OTHER_SERIAL:
    {
        ZELP_SEARCH_DETAILS details;
        std::memset(&details, 0, sizeof details);
        details.nSize = sizeof details;
        ZELPGetSearchDetails(&details);
        Error("%s: %s", head.c_str(), OtherSerialReason(details, options).c_str());
        return kExitNoDevice;
    }
    case ZELP_SEARCH_NO_NODE:
        Error("%s%s", head.c_str(),
              options.port >= 0 ? " (the node does not exist)" : " (no /dev/ttyACM node exists)");
        return kExitNoDevice;
    default:
        Error("%s%s", head.c_str(), AnswerText(status).c_str());
        return kExitNoDevice;
    }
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
Wait WaitForDevice(unsigned timeout, bool forever, int passesBefore)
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
            forever
                ? 1000
                : std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        int slice = static_cast<int>(std::min<long long>(left, 1000));
        if (left <= 0)
        {
            ZELP_SEARCH_STATUS status;
            std::memset(&status, 0, sizeof status);
            ZELPGetSearchStatus(&status);
            if (status.nPasses != passesBefore)
            {
                return Wait::TimedOut;
            }
            slice = 20; // the first pass of this search is still under way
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

std::string HolderText(int pid)
{
    if (pid <= 0)
    {
        return "another program";
    }
    std::string text = "process " + std::to_string(pid);
    FILE* comm = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "r");
    if (comm != nullptr)
    {
        char name[64] = "";
        if (std::fgets(name, sizeof name, comm) != nullptr)
        {
            name[std::strcspn(name, "\n")] = '\0';
            text += std::string(" (") + name + ")";
        }
        std::fclose(comm);
    }
    return text;
}

std::string NodeAccessText(const std::string& path)
{
    std::string name;
    unsigned mode = 0;
    gid_t gid = 0;
    if (!NodeOwner(path, &name, &mode, &gid))
    {
        return "";
    }
    char text[96];
    std::snprintf(text, sizeof text, " (mode %03o, group '%s')", mode, name.c_str());
    return text;
}

int Connect(const Options& options)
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
    ZELP_SEARCH_STATUS earlier;
    std::memset(&earlier, 0, sizeof earlier);
    ZELPGetSearchStatus(&earlier);
    if (!ZELPInitPort(options.port, OnReport))
    {
        Error("the library could not start its connection thread");
        return kExitSystem;
    }
    const Wait result = WaitForDevice(options.timeout, options.forever, earlier.nPasses);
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
