// zelp-vdev - run a program with a virtual zelp device plugged in.
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <errno.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelpvdev/device.h"
#include "zelpvdev/port.h"

namespace
{

// Repeats values kept elsewhere: the node limit in kLastNode, the fault names in ParseFault() and
// the exit codes of Die(), UsageError() and main(). Change them together.
const char kUsage[] =
    "Usage: zelp-vdev [OPTIONS] -- CMD [ARGS...]\n"
    "\n"
    "Runs CMD inside a private /dev (through zelp-ns) in which a virtual zelp\n"
    "device is plugged in as /dev/ttyACM<N>.  The machine's /dev is not touched.\n"
    "The device answers the identity request (12 55 AA 00 00) with its 64-byte\n"
    "identity block and the reading request (14) with its reading reply; setting\n"
    "frames and the device-control byte get no answer, other commands neither.\n"
    "\n"
    "Options:\n"
    "  -n, --node N          node number of the device, 0 to 127 (default 0)\n"
    "  -i, --identity HEX    the 64-byte identity block, in hex (spaces allowed)\n"
    "  -r, --reading HEX     the reply to the reading request, in hex\n"
    "  -f, --foreign N       also plug in a foreign CDC-ACM device at node N that\n"
    "                        opens but never answers (repeatable; N,M,... allowed)\n"
    "      --fault NAME      misbehave on the identity request: silent, short63,\n"
    "                        long65, lowercase, shifted-early, shifted-late,\n"
    "                        wrong-signature, garbage\n"
    "      --delay MS        answer every request MS milliseconds late\n"
    "      --acm-line        start the node with a new CDC-ACM node's line settings\n"
    "                        (cooked, echo) instead of raw\n"
    "      --unplugged       start with the device unplugged\n"
    "  -v, --verbose         print every request and answer on stderr\n"
    "  -h, --help            show this help\n"
    "\n"
    "Signals to zelp-vdev (its pid is in $ZELP_VDEV_PID for CMD):\n"
    "  SIGUSR1  unplug the device: /dev/ttyACM<N> disappears, an open port sees\n"
    "           hang-up\n"
    "  SIGUSR2  plug it in again (a new pty behind a new node)\n"
    "  SIGINT, SIGTERM, SIGHUP, SIGQUIT are passed on to CMD.\n"
    "\n"
    "CMD also finds the node's path in $ZELP_VDEV_NODE.  zelp-vdev exits with\n"
    "CMD's status (128+signal when CMD was killed), 2 on a bad command line, 125\n"
    "on its own errors (no private /dev can be made), 127 when CMD cannot be run.\n"
    "\n"
    "Example:\n"
    "  zelp-vdev -- sh -c 'exec 3<>/dev/ttyACM0; printf \"\\022\\125\\252\\0\\0\" >&3;\n"
    "                     head -c 64 <&3 | od -An -tx1'\n";

const char kUsageLine[] =
    "usage: zelp-vdev [OPTIONS] -- CMD [ARGS...]   (zelp-vdev --help: the options)\n";

// The library looks at /dev/ttyACM0 to /dev/ttyACM127 only.
constexpr int kLastNode = 127;

[[noreturn]] void Die(const std::string& msg)
{
    std::fprintf(stderr, "zelp-vdev: %s\n", msg.c_str());
    std::exit(125);
}

// A bad command line: the message, the usage line, exit status 2.
[[noreturn]] void UsageError(const std::string& msg)
{
    std::fprintf(stderr, "zelp-vdev: %s\n%s", msg.c_str(), kUsageLine);
    std::exit(2);
}

// Accepts a whole decimal number from 0 to high. Empty text, trailing characters such as "5x",
// negative numbers and overflow (reported through errno) are refused, and out then keeps its old
// value. The default limit of INT_MAX is what keeps the cast to int from losing digits.
bool ParseInt(const char* s, int& out, long high = INT_MAX)
{
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || end == s || *end || v < 0 || v > high)
        return false;
    out = static_cast<int>(v);
    return true;
}

// Names must match exactly, lower case included. They differ from what toString() gives for the
// same fault: "shifted-early" here, "ShiftedEarly" there.
bool ParseFault(const std::string& name, zelpvdev::IdentityFault& out)
{
    using F = zelpvdev::IdentityFault;
    const struct
    {
        const char* name;
        F fault;
    } table[] = {{"none", F::None},
                 {"silent", F::Silent},
                 {"short63", F::Short63},
                 {"long65", F::Long65},
                 {"lowercase", F::LowerCase},
                 {"shifted-early", F::ShiftedEarly},
                 {"shifted-late", F::ShiftedLate},
                 {"wrong-signature", F::WrongSignature},
                 {"garbage", F::Garbage}};
    for (const auto& e : table)
        if (name == e.name)
        {
            out = e.fault;
            return true;
        }
    return false;
}

std::string SelfPath()
{
    char buf[PATH_MAX];
    // readlink() does not terminate the text, so one byte is held back for the zero written below.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    buf[n] = 0;
    return buf;
}

bool Executable(const std::string& p)
{
    return !p.empty() && ::access(p.c_str(), X_OK) == 0;
}

// Re-runs this program through zelp-ns so that it gets a private /dev.
[[noreturn]] void ReexecInPrivateDev(int argc, char** argv)
{
    // The marker is set just before the exec at the end. Finding it here means that a run through
    // zelp-ns still got no private /dev, and trying again would loop forever.
    if (std::getenv("ZELP_VDEV_REEXEC"))
        Die("no private /dev could be made here (see the zelp-ns message above); "
            "refusing to create nodes in the machine's /dev");
    std::string self = SelfPath();
    if (self.empty())
        Die("cannot find my own executable");
    std::vector<std::string> candidates;
    // Looks next to this program first: "/usr/bin/zelp-vdev" is cut after its last slash and
    // becomes "/usr/bin/zelp-ns".
    candidates.push_back(self.substr(0, self.rfind('/') + 1) + "zelp-ns");
#ifdef ZELP_VDEV_SOURCE_NS
    candidates.push_back(ZELP_VDEV_SOURCE_NS);
#endif
    std::string ns;
    for (const auto& c : candidates)
        if (Executable(c))
        {
            ns = c;
            break;
        }
    std::vector<char*> args;
    // A name without a slash makes execvp() search PATH.
    if (ns.empty())
        ns = "zelp-ns"; // from PATH
    // args holds bare pointers into ns and self, so neither string may change or go away before
    // execvp().
    args.push_back(const_cast<char*>(ns.c_str()));
    args.push_back(const_cast<char*>("--"));
    // The resolved path is used instead of argv[0], which may be a bare name or relative to some
    // directory.
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::setenv("ZELP_VDEV_REEXEC", "1", 1);
    ::execvp(args[0], args.data());
    // execvp() returns only when it has failed.
    Die("cannot run zelp-ns (" + ns + "): " + std::strerror(errno));
}

} // namespace

int main(int argc, char** argv)
{
    int node = 0;
    // Left unset, these keep the Device's own defaults; an empty but given value still replaces
    // them.
    std::optional<zelpvdev::Bytes> identity, reading;
    std::vector<int> foreign;
    zelpvdev::IdentityFault fault = zelpvdev::IdentityFault::None;
    int delay = 0;
    bool acmLine = false, unplugged = false, verbose = false;

    enum
    {
        // Starts above any character code, so the long-only options cannot collide with the short
        // option letters.
        kFault = 1000,
        kDelay,
        kAcmLine,
        kUnplugged
    };
    const option longOptions[] = {{"node", required_argument, nullptr, 'n'},
                                  {"identity", required_argument, nullptr, 'i'},
                                  {"reading", required_argument, nullptr, 'r'},
                                  {"foreign", required_argument, nullptr, 'f'},
                                  {"fault", required_argument, nullptr, kFault},
                                  {"delay", required_argument, nullptr, kDelay},
                                  {"acm-line", no_argument, nullptr, kAcmLine},
                                  {"unplugged", no_argument, nullptr, kUnplugged},
                                  {"verbose", no_argument, nullptr, 'v'},
                                  {"help", no_argument, nullptr, 'h'},
                                  {nullptr, 0, nullptr, 0}};
    int c;
    // The leading "+" stops parsing at the first word that is not an option. CMD's own options are
    // thus left to CMD, and argv keeps its order for the re-run through zelp-ns.
    while ((c = getopt_long(argc, argv, "+n:i:r:f:vh", longOptions, nullptr)) != -1)
    {
        switch (c)
        {
        case 'n':
            if (!ParseInt(optarg, node, kLastNode))
                UsageError(std::string("bad node number '") + optarg + "': give 0 to 127");
            break;
        case 'i':
            identity = zelpvdev::parseHex(optarg);
            if (!identity)
                UsageError(std::string("bad hex in --identity: ") + optarg);
            // A wrong length only warns, so that a device with an odd identity block can be tried
            // on purpose.
            if (identity->size() != zelpvdev::kIdentitySize)
                std::fprintf(stderr, "zelp-vdev: warning: identity block has %zu bytes, not 64\n",
                             identity->size());
            break;
        case 'r':
            reading = zelpvdev::parseHex(optarg);
            if (!reading)
                UsageError(std::string("bad hex in --reading: ") + optarg);
            break;
        case 'f':
        {
            std::string list = optarg;
            std::size_t pos = 0;
            // For "3,5" the first pass takes "3" and moves pos to 2, the second finds no comma,
            // takes "5" and stops. The test is <= so that a trailing comma, as in "3,", still
            // yields an empty last item, which ParseInt() refuses.
            while (pos <= list.size())
            {
                std::size_t comma = list.find(',', pos);
                std::string item =
                    list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                int n;
                if (!ParseInt(item.c_str(), n, kLastNode))
                    UsageError("bad node number '" + item + "' in --foreign: give 0 to 127");
                foreign.push_back(n);
                if (comma == std::string::npos)
                    break;
                pos = comma + 1;
            }
            break;
        }
        case kFault:
            if (!ParseFault(optarg, fault))
                UsageError(std::string("unknown fault '") + optarg + "' (see zelp-vdev --help)");
            break;
        case kDelay:
            if (!ParseInt(optarg, delay))
                UsageError(std::string("bad delay '") + optarg + "': give milliseconds");
            break;
        case kAcmLine:
            acmLine = true;
            break;
        case kUnplugged:
            unplugged = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'h':
            std::fputs(kUsage, stdout);
            return 0;
        default:
            // getopt_long has named the bad option.
            std::fputs(kUsageLine, stderr);
            return 2;
        }
    }
    // A bare call gets just the usage line; with options but no command, the check below adds a
    // message.
    if (argc == 1)
    {
        std::fputs(kUsageLine, stderr);
        return 2;
    }
    if (optind >= argc)
        UsageError("no command given");
    // Both would claim the same ttyACM name, and the later plug() would replace the earlier node.
    for (int f : foreign)
        if (f == node)
            UsageError("node " + std::to_string(node) + " is both the device and a foreign device");

    // Comes after parsing, so that help and usage errors need no private /dev. The re-run parses
    // the same arguments again. Past this point the marker is removed from the environment, so a
    // zelp-vdev started by CMD does not mistake itself for a re-run.
    if (!zelpvdev::privateDevAvailable())
        ReexecInPrivateDev(argc, argv);
    ::unsetenv("ZELP_VDEV_REEXEC");

    // Every thread (the devices' ones included) inherits this mask; the
    // signals are taken by sigwaitinfo below.
    sigset_t handled, original;
    sigemptyset(&handled);
    for (int s : {SIGUSR1, SIGUSR2, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&handled, s);
    // Must come before the first port is plugged, as threads take the mask they are created with.
    // Blocking SIGCHLD before fork() also means that a CMD that ends at once leaves the signal
    // pending instead of lost. The old mask is kept for the child.
    pthread_sigmask(SIG_BLOCK, &handled, &original);

    const zelpvdev::LineStart line =
        acmLine ? zelpvdev::LineStart::AcmDefault : zelpvdev::LineStart::Raw;
    // Fully configured before a port starts it, so the first request already meets the chosen
    // identity, fault and delay.
    auto device = std::make_shared<zelpvdev::Device>();
    if (identity)
        device->setIdentity(*identity);
    if (reading)
        device->setReadingReply(*reading);
    device->setIdentityFault(fault);
    device->setReplyShape(zelpvdev::ReplyShape{std::chrono::milliseconds(delay), 0, {}});
    if (verbose)
    {
        std::string name = "ttyACM" + std::to_string(node);
        // The name is captured by value because the observer outlives this block. "->" marks what
        // the device sent, "<-" what it received. Foreign devices get no observer and stay out of
        // the output.
        device->setObserver(
            [name](const zelpvdev::Record& r, bool sent)
            {
                std::fprintf(stderr, "zelp-vdev: %s %s %s\n", name.c_str(), sent ? "->" : "<-",
                             zelpvdev::toHex(r.data).c_str());
            });
    }

    std::vector<std::unique_ptr<zelpvdev::VirtualPort>> others;
    std::unique_ptr<zelpvdev::VirtualPort> port;
    try
    {
        // Foreign nodes are plugged in first and in any case: --unplugged, SIGUSR1 and SIGUSR2
        // concern only the main device.
        for (int f : foreign)
        {
            auto d = std::make_shared<zelpvdev::Device>();
            d->setForeign(true);
            others.push_back(std::make_unique<zelpvdev::VirtualPort>(f, d, true, line));
        }
        port = std::make_unique<zelpvdev::VirtualPort>(node, device, !unplugged, line);
    }
    catch (const std::exception& e)
    {
        Die(e.what());
    }

    ::setenv("ZELP_VDEV_PID", std::to_string(::getpid()).c_str(), 1);
    ::setenv("ZELP_VDEV_NODE", port->path().c_str(), 1);

    // The two variables are set before the fork so that CMD inherits them. The node's path depends
    // only on directory and number, so it is right even while the device is unplugged.
    pid_t child = ::fork();
    if (child < 0)
        Die(std::string("fork: ") + std::strerror(errno));
    if (child == 0)
    {
        // A blocked mask survives exec, so without this CMD would start with SIGINT, SIGTERM and
        // the others blocked.
        pthread_sigmask(SIG_SETMASK, &original, nullptr);
        ::execvp(argv[optind], argv + optind);
        // Reached only when the exec failed. The child leaves through _exit() so that it does not
        // run the exit handlers or flush the stdio buffers it copied from the parent.
        std::fprintf(stderr, "zelp-vdev: cannot run %s: %s\n", argv[optind], std::strerror(errno));
        ::_exit(127);
    }

    int status = 0;
    for (;;)
    {
        siginfo_t info;
        // Takes one pending signal at a time in this thread, so the branches below are ordinary
        // code and may lock, allocate and print, which a signal handler may not.
        int s = sigwaitinfo(&handled, &info);
        if (s < 0)
            continue;
        if (s == SIGUSR1)
        {
            // Does nothing when already unplugged, so repeated signals do no harm; plug() below is
            // just as tolerant.
            port->unplug();
            if (verbose)
                std::fprintf(stderr, "zelp-vdev: %s unplugged\n", port->path().c_str());
        }
        else if (s == SIGUSR2)
        {
            // A failed plug is reported but does not end the run: CMD goes on, the device stays
            // unplugged and another SIGUSR2 tries again.
            try
            {
                port->plug();
                if (verbose)
                    std::fprintf(stderr, "zelp-vdev: %s plugged in (%s)\n", port->path().c_str(),
                                 port->slavePath().c_str());
            }
            catch (const std::exception& e)
            {
                std::fprintf(stderr, "zelp-vdev: plug: %s\n", e.what());
            }
        }
        else if (s == SIGCHLD)
        {
            // SIGCHLD also arrives when CMD is merely stopped or continued; waitpid() then returns
            // 0 and the loop goes on. CMD is reaped only here and the loop ends at once, so the
            // kill() below cannot hit a reused process id.
            pid_t r = ::waitpid(child, &status, WNOHANG);
            if (r == child)
                break;
        }
        else
        {
            ::kill(child, s);
        }
    }
    // Unplugs the nodes before the exit status is handed on, so they are gone by the time the
    // caller sees zelp-vdev end.
    port.reset();
    others.clear();
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Follows the shell's convention: a CMD killed by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 125;
}
