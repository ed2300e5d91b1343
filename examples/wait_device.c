/*
 * wait_device.c - a first libzelp program in C.
 *
 * Waits for the device, prints its identity and a few readings, and follows
 * unplug and replug until it is stopped (Ctrl-C) or has seen enough
 * connections.  While it waits, it says why no device is there each time
 * that changes, and when none comes, why (ZELPGetSearchDetails).
 *
 *   cc wait_device.c $(pkg-config --cflags --libs zelp) -o wait_device
 *   ./wait_device                           every node, give up after 10 s
 *   ./wait_device --port /dev/ttyACM1 --connections 1 --timeout forever
 *   ./wait_device --serial TAV0517-220042   that device, on whichever node
 *
 * The connection callback runs on the library's connection thread.  This
 * program keeps it minimal: it records the new state and wakes the main
 * thread, which does the device calls.
 */
#include <zelp.h>

#include <errno.h>
#include <getopt.h>
#include <grp.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed;
static bool g_connected = false;    /* state of the last report */
static unsigned long g_reports = 0; /* reports received so far */
static volatile sig_atomic_t g_stop = 0;

static void OnConnection(bool connected)
{
    pthread_mutex_lock(&g_lock);
    g_connected = connected;
    g_reports++;
    pthread_cond_broadcast(&g_changed);
    pthread_mutex_unlock(&g_lock);
}

static void OnSignal(int sig)
{
    (void)sig;
    g_stop = 1;
}

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* What the last search pass saw (ZELPGetSearchDetails): ZELP_SEARCH_STATUS
 * and the holder of a busy node. */
static ZELP_SEARCH_DETAILS LastSearch(void)
{
    ZELP_SEARCH_DETAILS details;
    memset(&details, 0, sizeof(details));
    details.nSize = sizeof(details); /* the record's size as this program knows it */
    ZELPGetSearchDetails(&details);
    return details;
}

/* "process 4242 (minicom)" from /proc, "another program" when unknown. */
static void HolderName(int pid, char* text, size_t size)
{
    if (pid <= 0)
    {
        snprintf(text, size, "another program");
        return;
    }
    char path[64], command[64] = "";
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* comm = fopen(path, "re");
    if (comm != NULL)
    {
        if (fgets(command, sizeof command, comm) != NULL)
            command[strcspn(command, "\n")] = '\0';
        fclose(comm);
    }
    if (command[0] != '\0')
        snprintf(text, size, "process %d (%s)", pid, command);
    else
        snprintf(text, size, "process %d", pid);
}

static const char* HoldText(int kind)
{
    switch (kind)
    {
    case ZELP_HOLDER_LOCK:
        return "with an exclusive lock (flock)";
    case ZELP_HOLDER_EXCLUSIVE:
        return "in exclusive mode (TIOCEXCL)";
    case ZELP_HOLDER_LOCK_FILE:
        return "with a lock file";
    default:
        return "";
    }
}

/* Only other devices answered: "no device there has serial number X; found
 * TAV0517-220042 on /dev/ttyACM0, ...". */
static void DescribeOtherSerials(const ZELP_SEARCH_DETAILS* details, const char* serial, char* text,
                                 size_t size)
{
    size_t used = (size_t)snprintf(text, size, "no device there has serial number %s", serial);
    /* An older library fills only the first version of the record. */
    if (details->nSize < ZELP_SEARCH_DETAILS_SIZE_2)
        return;
    const int named =
        details->nOtherSerial < ZELP_SEARCH_SERIALS ? details->nOtherSerial : ZELP_SEARCH_SERIALS;
    for (int i = 0; i < named && used < size; i++)
        used += (size_t)snprintf(text + used, size - used, "%s%s on /dev/ttyACM%d",
                                 i == 0 ? "; found " : ", ", details->szOtherSerials[i],
                                 details->nOtherSerialPorts[i]);
    if (details->nOtherSerial > named && used < size)
        snprintf(text + used, size - used, " and %d more", details->nOtherSerial - named);
}

/* Why the search found no device, in one line: what the last pass saw.
 * `group` gets the group to join for a node this user may not open;
 * `serial` is the serial number the library keeps to. */
static void DescribeSearch(const ZELP_SEARCH_DETAILS* details, int port, const char* serial,
                           char* text, size_t size, char* group, size_t group_size)
{
    const ZELP_SEARCH_STATUS* status = &details->Status;
    char node[32], holder[96];
    snprintf(node, sizeof node, "/dev/ttyACM%d", status->nPort >= 0 ? status->nPort : port);
    HolderName(details->nHolderPid, holder, sizeof holder);
    group[0] = '\0';
    switch (status->nResult)
    {
    case ZELP_SEARCH_NO_ACCESS:
    {
        struct stat info;
        const struct group* entry = NULL;
        if ((status->nError == EACCES || status->nError == EPERM) && stat(node, &info) == 0)
        {
            entry = getgrgid(info.st_gid);
            if (entry != NULL)
                snprintf(group, group_size, "%s", entry->gr_name);
            else
                snprintf(group, group_size, "%u", (unsigned)info.st_gid);
            snprintf(text, size,
                     "cannot open %s: %s; it belongs to group '%s' (mode %03o): join that group "
                     "and log in again",
                     node, strerror(status->nError), group, (unsigned)(info.st_mode & 0777));
        }
        else
            snprintf(text, size, "cannot open %s: %s", node, strerror(status->nError));
        break;
    }
    case ZELP_SEARCH_BUSY:
        if (details->nHolderKind == ZELP_HOLDER_LOCK_FILE)
            snprintf(text, size, "%s is in use by %s, which holds it with a lock file LCK..%s",
                     node, holder, node + strlen("/dev/"));
        else
            snprintf(text, size, "%s is in use by %s, which holds it %s", node, holder,
                     HoldText(details->nHolderKind));
        break;
    case ZELP_SEARCH_NO_NODE:
        if (port >= 0)
            snprintf(text, size, "%s does not exist: is the device plugged in?", node);
        else
            snprintf(text, size, "no /dev/ttyACM node exists: is the device plugged in?");
        break;
    case ZELP_SEARCH_OTHER_SERIAL:
        DescribeOtherSerials(details, serial, text, size);
        break;
    case ZELP_SEARCH_NO_ANSWER:
    {
        char silent[96] = "", wrong[96] = "";
        if (status->nSilent > 0)
            snprintf(silent, sizeof silent,
                     "%d node(s) opened but did not answer the identity request", status->nSilent);
        if (status->nWrongAnswer > 0)
            snprintf(wrong, sizeof wrong, "%s%d node(s) answered, but not as a zelp device",
                     status->nSilent > 0 ? "; " : "", status->nWrongAnswer);
        if (details->nHolderKind == ZELP_HOLDER_OPEN)
            snprintf(text, size,
                     "%s gave no answer while %s has it open without a lock and may have read "
                     "the answer (%s%s)",
                     node, holder, silent, wrong);
        else
            snprintf(text, size, "no node answered as the device: %s%s", silent, wrong);
        break;
    }
    case ZELP_SEARCH_FILTERED:
        snprintf(text, size,
                 "the USB filter (ZELP_USB_IDS) keeps every node off: %d node(s) with other USB "
                 "ids or none",
                 details->nFiltered);
        break;
    default:
        snprintf(text, size, "no device answered");
        break;
    }
}

/* Says on stderr why the search found no device.  Call it after ZELPFree(),
 * which lets the search pass under way end first. */
static void ExplainNoDevice(int port, const char* serial, double timeout)
{
    const ZELP_SEARCH_DETAILS details = LastSearch();
    char text[512], group[64];
    DescribeSearch(&details, port, serial, text, sizeof text, group, sizeof group);
    fprintf(stderr, "no device for %g s: %s\n", timeout, text);
    if (group[0] != '\0')
        fprintf(stderr, "  sudo usermod -aG %s \"$USER\"\n", group);
}

/* While no device is there: says on stderr why, once each time what the
 * search saw changes (not once a search pass). */
struct WaitingNotes
{
    int passes;               /* the last pass looked at */
    ZELP_SEARCH_DETAILS said; /* what the last note was about (nPasses 0) */
};

static void RestartNotes(struct WaitingNotes* notes)
{
    notes->passes = LastSearch().Status.nPasses;
    memset(&notes->said, 0, sizeof(notes->said));
}

static void SayWhyWaiting(struct WaitingNotes* notes, int port, const char* serial)
{
    ZELP_SEARCH_DETAILS details = LastSearch();
    const int result = details.Status.nResult;
    if (details.Status.nPasses == notes->passes || result == ZELP_SEARCH_NONE ||
        result == ZELP_SEARCH_FOUND)
        return;
    notes->passes = details.Status.nPasses;
    details.Status.nPasses = 0;
    /* A holder's name comes from /proc: compare what the pass saw, not the words. */
    if (memcmp(&details, &notes->said, sizeof(details)) == 0)
        return;
    notes->said = details;
    char text[512], group[64];
    DescribeSearch(&details, port, serial, text, sizeof text, group, sizeof group);
    fprintf(stderr, "waiting for the device: %s\n", text);
}

static void PrintIdentity(void)
{
    MODEL_INFORMATION model;
    HW_INFORMATION hw;
    memset(&model, 0, sizeof(model));
    memset(&hw, 0, sizeof(hw));
    ZELPGetDeviceInformation(&model);
    ZELPGetHWInformation(&hw);
    /* The serial-number text lives in a library buffer: print or copy it
     * before anyone calls ZELPGetSerialNumber() again. */
    printf("device connected\n");
    printf("  serial number: %s\n", ZELPGetSerialNumber());
    printf("  model: %c%c %d %d %d %d\n", model.chModel1, model.chModel2, (int)model.chModel3,
           (int)model.chModel4, model.nModel5, model.nModel6);
    printf("  hardware: %d %d %d\n", hw.nHW1, hw.nHW2, hw.nHW3);
}

static void PrintReadings(int count)
{
    for (int i = 1; i <= count && !g_stop; i++)
    {
        int f1, f2, f3, f4, f5;
        double value;
        if (ZELPReadValue(&f1, &f2, &f3, &f4, &f5, &value) == 0)
            printf("  reading %d: value %.3f (fields %d %d %d %d %d)\n", i, value, f1, f2, f3, f4,
                   f5);
        else
            printf("  reading %d: no reading (device busy or gone)\n", i);
        usleep(200 * 1000);
    }
    fflush(stdout);
}

static void Usage(FILE* out, const char* argv0)
{
    fprintf(out,
            "usage: %s [--port N|PATH] [--serial TEXT] [--timeout SECONDS] [--connections N]\n"
            "       [--readings N]\n"
            "  -p, --port         the node: its number, /dev/ttyACMn or a link to it\n"
            "                     (default: any, every node)\n"
            "  -s, --serial       only the device with this serial number, on whichever\n"
            "                     node it is (default: any device)\n"
            "  -t, --timeout      exit with status 1, saying why, when no device has been\n"
            "                     connected for this long (default 10; 0: do not wait, look\n"
            "                     once; forever: wait until Ctrl-C)\n"
            "  -c, --connections  exit after this many connections (default 0: until Ctrl-C)\n"
            "  -n, --readings     readings to print per connection (default 3)\n",
            argv0);
}

/* The search passes the library has ended so far. */
static int SearchPasses(void)
{
    return LastSearch().Status.nPasses;
}

/* A whole number 0..INT_MAX, or -1. */
static int ParseCount(const char* text)
{
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= 0 && value <= INT_MAX ? (int)value
                                                                                       : -1;
}

int main(int argc, char** argv)
{
    int port = -1;
    /* The library reads ZELP_SERIAL itself, at load; --serial replaces it. */
    const char* serial = getenv("ZELP_SERIAL") != NULL ? getenv("ZELP_SERIAL") : "";
    double timeout = 10; /* seconds; negative: for ever */
    int connections = 0;
    int readings = 3;
    const struct option options[] = {{"port", required_argument, NULL, 'p'},
                                     {"serial", required_argument, NULL, 's'},
                                     {"timeout", required_argument, NULL, 't'},
                                     {"connections", required_argument, NULL, 'c'},
                                     {"readings", required_argument, NULL, 'n'},
                                     {"help", no_argument, NULL, 'h'},
                                     {NULL, 0, NULL, 0}};
    int opt;
    while ((opt = getopt_long(argc, argv, "p:s:t:c:n:h", options, NULL)) != -1)
    {
        char* end = NULL;
        switch (opt)
        {
        case 'p':
            /* The library's rule for a port given as text. */
            port = ZELPPortFromName(optarg);
            if (port == -2)
            {
                fprintf(stderr,
                        "%s: bad port '%s': give a node number, /dev/ttyACMn or a link to it, "
                        "or any\n",
                        argv[0], optarg);
                return 2;
            }
            break;
        case 's':
            /* The library keeps only that device, from the next search on;
             * it refuses a text no device gives. */
            if (!ZELPSetSerialFilter(optarg))
            {
                fprintf(stderr,
                        "%s: bad serial number '%s': give the text zelp list shows, "
                        "for example TAV0517-220042\n",
                        argv[0], optarg);
                return 2;
            }
            serial = optarg;
            break;
        case 't':
            if (strcmp(optarg, "forever") == 0)
            {
                timeout = -1;
                break;
            }
            timeout = strtod(optarg, &end);
            if (end == optarg || *end != '\0' || !(timeout >= 0))
            {
                fprintf(stderr, "%s: bad timeout '%s': give seconds or forever\n", argv[0], optarg);
                return 2;
            }
            break;
        case 'c':
        case 'n':
        {
            const int value = ParseCount(optarg);
            if (value < 0)
            {
                fprintf(stderr, "%s: bad number '%s'\n", argv[0], optarg);
                return 2;
            }
            *(opt == 'c' ? &connections : &readings) = value;
            break;
        }
        case 'h':
            Usage(stdout, argv[0]);
            return 0;
        default:
            Usage(stderr, argv[0]);
            return 2;
        }
    }
    if (optind < argc)
    {
        Usage(stderr, argv[0]);
        return 2;
    }

    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_changed, &attr);
    pthread_condattr_destroy(&attr);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);

    const int version = ZELPGetVersion();
    printf("libzelp %d.%d.%d.%d: waiting for the device\n", (version >> 24) & 0xFF,
           (version >> 16) & 0xFF, (version >> 8) & 0xFF, version & 0xFF);
    fflush(stdout);

    /* ZELPInitPort keeps to the chosen node, also after an unplug. */
    int passes_at_change = SearchPasses();
    struct WaitingNotes notes;
    RestartNotes(&notes);
    if (!ZELPInitPort(port, OnConnection))
    {
        fprintf(stderr, "cannot start the connection thread\n");
        return 1;
    }

    int status = 0;
    int seen = 0;
    unsigned long handled = 0;
    double last_change = Now();
    while (!g_stop)
    {
        pthread_mutex_lock(&g_lock);
        /* Wake twice a second to notice Ctrl-C, more often near the time-out. */
        const double left = timeout - (Now() - last_change);
        const double nap = timeout >= 0 && left < 0.5 ? (left > 0.02 ? left : 0.02) : 0.5;
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += (long)(nap * 1e9);
        if (until.tv_nsec >= 1000 * 1000 * 1000)
        {
            until.tv_sec++;
            until.tv_nsec -= 1000 * 1000 * 1000;
        }
        while (g_reports == handled && !g_stop)
        {
            if (pthread_cond_timedwait(&g_changed, &g_lock, &until) == ETIMEDOUT)
                break;
        }
        const bool changed = g_reports != handled;
        const bool connected = g_connected;
        handled = g_reports;
        pthread_mutex_unlock(&g_lock);

        if (!changed)
        {
            /* Give up only while no device is there, and only once a search
             * pass has ended since the last change: a time-out of 0 looks
             * once. */
            if (timeout >= 0 && !connected && Now() - last_change >= timeout &&
                SearchPasses() != passes_at_change)
            {
                ZELPFree();
                ExplainNoDevice(port, serial, timeout);
                status = 1;
                break;
            }
            if (!connected)
                SayWhyWaiting(&notes, port, serial);
            continue;
        }
        last_change = Now();
        passes_at_change = SearchPasses();
        RestartNotes(&notes);
        if (connected)
        {
            PrintIdentity();
            PrintReadings(readings);
            if (connections > 0 && ++seen >= connections)
                break;
        }
        else
        {
            printf("device unplugged, waiting for it to come back\n");
            fflush(stdout);
        }
    }

    /* Stops the connection thread; no report arrives after it returns. */
    ZELPFree();
    return status;
}
