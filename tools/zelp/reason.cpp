// Why no device is there, in words: the one place that puts what a search
// saw (ZELPGetSearchDetails) and who holds a node into text.  The final
// error of a connecting command, its notes while it waits and the lines of
// `zelp list` all take their words from here.
#include "cli.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace zelpcli
{

namespace
{

// Asks what this process may do now, not what the group database says; ListedInGroup answers that,
// and PermissionLines compares the two.
bool InGroup(gid_t gid)
{
    // Tested separately because getgroups need not include the effective group in its list.
    if (getegid() == gid)
    {
        return true;
    }
    // With a size of 0 getgroups returns the number of groups and stores nothing.
    const int count = getgroups(0, nullptr);
    if (count <= 0)
    {
        return false;
    }
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int got = getgroups(count, groups.data());
    // If the second call fails, got is -1 and the loop does not run.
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
    // A user's primary group is recorded in the passwd entry and is often missing from the member
    // list, so it is compared by number.
    return user->pw_gid == entry->gr_gid;
}

// The group name (or number) and mode of an existing node.
bool NodeOwner(const std::string& path, std::string* groupName, unsigned* mode, gid_t* gid)
{
    struct stat info;
    // stat follows links, so for a udev alias this describes the node behind it. On failure the
    // outputs keep their values.
    if (stat(path.c_str(), &info) != 0)
    {
        return false;
    }
    // getgrgid returns storage that a later call may overwrite, so the name is copied out. A group
    // without an entry is shown by its number.
    const group* entry = getgrgid(info.st_gid);
    *groupName = entry != nullptr ? entry->gr_name : std::to_string(info.st_gid);
    *mode = info.st_mode & 0777;
    *gid = info.st_gid;
    return true;
}

std::string NodeName(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// " (1 node opened but did not answer, ...)" from the counts of a search.
std::string CountsText(const ZELP_SEARCH_DETAILS& details)
{
    // One silent node and two filtered ones give "1 node opened but did not answer, 2 nodes kept
    // off by the USB filter". Counts of zero are left out, so the text is empty when nothing was
    // counted.
    std::string text;
    const auto add = [&text](int count, const char* one, const char* many)
    {
        if (count > 0)
        {
            text += (text.empty() ? "" : ", ") + std::to_string(count) + (count == 1 ? one : many);
        }
    };
    add(details.Status.nSilent, " node opened but did not answer",
        " nodes opened but did not answer");
    add(details.Status.nWrongAnswer, " node answered, but not as the device",
        " nodes answered, but not as the device");
    add(details.nFiltered, " node kept off by the USB filter", " nodes kept off by the USB filter");
    return text;
}

// Where the USB filter came from: "(--usb-id LIST) ", "(ZELP_USB_IDS=LIST) ".
std::string FilterSource(const Options& options)
{
    // The option is looked at before the environment. The trailing space belongs to the result
    // because SearchReason puts the next word straight after it; without a source the text is
    // empty and leaves no double space.
    if (!options.usbIds.empty())
    {
        return "(--usb-id " + options.usbIds + ") ";
    }
    const char* environment = std::getenv("ZELP_USB_IDS"); // NOLINT(concurrency-mt-unsafe)
    return environment != nullptr && environment[0] != '\0'
               ? std::string("(ZELP_USB_IDS=") + environment + ") "
               : "";
}

} // namespace

// Returns an empty name when the pid is not positive, or when the file cannot be opened, for
// instance because the process has ended. Callers treat that as "name unknown", not as an error.
std::string ProcessCommand(int pid)
{
    std::string name;
    FILE* comm =
        pid > 0 ? std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re") : nullptr;
    if (comm != nullptr)
    {
        char text[64] = "";
        if (std::fgets(text, sizeof text, comm) != nullptr)
        {
            // The kernel ends the name with a newline, which would break the message and the
            // comparison with "zelpd" in SearchReason.
            text[std::strcspn(text, "\n")] = '\0';
            name = text;
        }
        std::fclose(comm);
    }
    return name;
}

// A pid of 0 or less means the holder is not known. Otherwise the number is given even without a
// name: "process 1234 (zelpd)" or just "process 1234".
std::string HolderName(int pid)
{
    if (pid <= 0)
    {
        return "another program";
    }
    const std::string command = ProcessCommand(pid);
    return "process " + std::to_string(pid) + (command.empty() ? "" : " (" + command + ")");
}

// Returns a phrase to follow "holds it" or an empty string for other kinds, in which case BusyText
// ends the sentence early. The path matters only for the lock file: /dev/ttyACM0 gives
// "LCK..ttyACM0".
std::string HoldText(int kind, const std::string& path)
{
    switch (kind)
    {
    case ZELP_HOLDER_LOCK:
        return "with an exclusive lock (flock)";
    case ZELP_HOLDER_EXCLUSIVE:
        return "in exclusive mode (TIOCEXCL)";
    case ZELP_HOLDER_LOCK_FILE:
        return "with a lock file LCK.." + NodeName(path);
    case ZELP_HOLDER_OPEN:
        return "open without a lock";
    default:
        return "";
    }
}

namespace
{

std::string BusyText(const std::string& path, int kind, int pid)
{
    const std::string hold = HoldText(kind, path);
    return path + " is in use by " + HolderName(pid) +
           (hold.empty() ? ", which holds it" : ", which holds it " + hold);
}

// Used when the search got no answer but saw another opener. Bytes from a tty go to whichever
// reader takes them first, so the reply may have ended up there.
std::string OpenerText(const std::string& path, int pid)
{
    return path + " gave no answer while " + HolderName(pid) +
           " has it open without a lock and may have read the answer";
}

} // namespace

// The text starts with a space so that it can be appended to a path, and is empty when the node
// cannot be examined.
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
    // snprintf cuts an overlong group name instead of writing past the buffer.
    std::snprintf(text, sizeof text, " (mode %03o, group '%s')", mode, name.c_str());
    return text;
}

// The first line shows nodes as it is given, which may be "/dev/ttyACM0 (and 2 more)"; the advice
// after it is worked out from first, a real path. The cases run from a node no group can use,
// through a group the process already has and one that needs a new login, to one the user has yet
// to join.
std::vector<std::string> PermissionLines(const std::string& nodes, const std::string& first)
{
    std::vector<std::string> lines = {"cannot open " + nodes + ": permission denied"};
    std::string name;
    unsigned mode = 0;
    gid_t gid = 0;
    // The node may have gone since the search; the bare refusal is then the whole message.
    if (!NodeOwner(first, &name, &mode, &gid))
    {
        return lines;
    }
    const group* entry = getgrgid(gid);
    // Octal 060 is read and write for the group, and both are needed: mode 0660 passes, 0620 does
    // not. Group 0 is treated as unusable so that nobody is told to join root's group.
    const bool groupMayUse = (mode & 060) == 060 && gid != 0;
    char octal[16];
    std::snprintf(octal, sizeof octal, "%03o", mode);
    if (!groupMayUse)
    {
        lines.insert(lines.end(), {first + " has mode " + octal + " and group '" + name +
                                       "', so only its owner may use it;",
                                   "a udev rule should give it a group with read and write access,",
                                   "for example GROUP=\"dialout\", MODE=\"0660\""});
    }
    else if (InGroup(gid))
    {
        lines.insert(lines.end(),
                     {first + " belongs to group '" + name + "', which this process has, and still",
                      std::string("may not be opened (mode ") + octal + ")"});
    }
    else if (entry != nullptr && ListedInGroup(entry))
    {
        // A process gets its groups at login, so a membership added later is in the database but
        // not in this session.
        lines.insert(
            lines.end(),
            {first + " belongs to group '" + name + "'; you are a member, but this session",
             "started before you joined it: log in again (or run 'newgrp " + name + "')"});
    }
    else
    {
        lines.insert(
            lines.end(),
            {first + " belongs to group '" + name + "'; join that group to use the device:",
             "  sudo usermod -aG " + name + " \"$USER\"", "then log out and in again"});
    }
    return lines;
}

namespace
{

// Only devices with another serial number than the filter's answered: "no
// device there has serial number X; found Y on /dev/ttyACM0 and Z on
// /dev/ttyACM1".
std::string OtherSerialText(const ZELP_SEARCH_DETAILS& details, const Options& options)
{
    const std::string wanted = SerialWanted(options);
    std::string text = wanted.empty() ? "no device there has the serial filter's serial number"
                                      : "no device there has serial number " + wanted;
    // nSize says how much of the structure is filled in. Below this size the serial fields are not
    // there to read, so the sentence ends without naming other devices.
    if (details.nSize < ZELP_SEARCH_DETAILS_SIZE_2 || details.nOtherSerial <= 0)
    {
        return text;
    }
    // The count can be larger than the arrays, which hold ZELP_SEARCH_SERIALS entries; this keeps
    // the loop inside them.
    const int named =
        details.nOtherSerial < ZELP_SEARCH_SERIALS ? details.nOtherSerial : ZELP_SEARCH_SERIALS;
    text += "; found ";
    for (int i = 0; i < named; ++i)
    {
        // "and" comes before the last device only when every one is named: "A on ..., B on ... and
        // C on ...". If some are left over, commas are used throughout and the "and N more" below
        // closes the list.
        text += i == 0 ? "" : (i + 1 == named && named == details.nOtherSerial ? " and " : ", ");
        text += std::string(details.szOtherSerials[i]) + " on " +
                NodePath(details.nOtherSerialPorts[i]);
    }
    if (details.nOtherSerial > named)
    {
        text += " and " + std::to_string(details.nOtherSerial - named) + " more";
    }
    return text;
}

} // namespace

ZELP_SEARCH_DETAILS LastSearch()
{
    ZELP_SEARCH_DETAILS details;
    // Cleared first, so whatever the library does not fill in reads as zero. nSize is set before
    // the call to tell the library which layout the caller has.
    std::memset(&details, 0, sizeof details);
    details.nSize = sizeof details;
    ZELPGetSearchDetails(&details);
    return details;
}

// Turns the result code into lines of text. The exit code is changed only for a permission error;
// other results keep the default of Reason. aside is set for a missing node, for silence without
// another opener and for results not handled here, which also leave the lines empty.
Reason SearchReason(const ZELP_SEARCH_DETAILS& details, const Options& options)
{
    const ZELP_SEARCH_STATUS& status = details.Status;
    // The node the search reported comes first; without one, the port from the command line is
    // used.
    const std::string node = NodePath(status.nPort >= 0 ? status.nPort : options.port);
    Reason reason;
    switch (status.nResult)
    {
    case ZELP_SEARCH_NO_ACCESS:
        // Only these two errors can be cured by groups and modes. Others, such as an I/O error,
        // get the system's own text.
        if (status.nError == EACCES || status.nError == EPERM)
        {
            // The count includes the node that is named, so 3 becomes "(and 2 more)".
            const int others = status.nNoAccess - 1;
            reason.exitCode = kExitPermission;
            reason.lines = PermissionLines(
                others > 0 ? node + " (and " + std::to_string(others) + " more)" : node, node);
            return reason;
        }
        reason.lines = {"cannot open " + node + ": " + std::strerror(status.nError)};
        return reason;
    case ZELP_SEARCH_BUSY:
        reason.lines = {BusyText(node, details.nHolderKind, details.nHolderPid)};
        // Recognises zelpd by its process name. An unknown pid gives an empty name, so the hint is
        // left out.
        if (ProcessCommand(details.nHolderPid) == "zelpd")
        {
            reason.lines.push_back("zelpd shares the device: ask it with --daemon, for example "
                                   "'zelp read --daemon'");
        }
        return reason;
    case ZELP_SEARCH_CLOSING:
        reason.lines = {"the previous connection's port " + node + " is still closing"};
        return reason;
    case ZELP_SEARCH_FILTERED:
        reason.lines = {"the USB filter " + FilterSource(options) + "keeps every node off (" +
                        std::to_string(details.nFiltered) +
                        (details.nFiltered == 1 ? " node" : " nodes") +
                        " with other USB ids or none)"};
        return reason;
    case ZELP_SEARCH_OTHER_SERIAL:
        reason.lines = {OtherSerialText(details, options)};
        return reason;
    case ZELP_SEARCH_NO_CARRIER:
        reason.lines = {"the device on " + node +
                        " has closed its side (its carrier dropped); the node is kept for it"};
        return reason;
    case ZELP_SEARCH_NO_NODE:
        reason.aside = true;
        // With a chosen port only that node is missing; without one the search covered them all
        // and found none.
        reason.lines = {options.port >= 0 ? "the node does not exist"
                                          : "no /dev/ttyACM node exists"};
        return reason;
    case ZELP_SEARCH_NO_ANSWER:
        // Another program with the node open is a likely cause of the silence, so it is named
        // first and the counts follow in brackets.
        if (details.nHolderKind == ZELP_HOLDER_OPEN)
        {
            reason.lines = {OpenerText(node, details.nHolderPid) + " (" + CountsText(details) +
                            ")"};
            return reason;
        }
        reason.aside = true;
        reason.lines = {CountsText(details)};
        return reason;
    default:
        reason.aside = true;
        return reason;
    }
}

} // namespace zelpcli
