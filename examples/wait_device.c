/*
 * wait_device.c - a first libzelp program in C.
 *
 * Waits for the device, prints its identity and a few readings, and follows
 * unplug and replug until it is stopped (Ctrl-C) or has seen enough
 * connections.
 *
 *   cc wait_device.c $(pkg-config --cflags --libs zelp) -o wait_device
 *   ./wait_device                 run until Ctrl-C
 *   ./wait_device -c 1 -t 10      one connection, give up after 10 s
 *
 * The connection callback runs on the library's connection thread.  This
 * program keeps it minimal: it records the new state and wakes the main
 * thread, which does the device calls.
 */
#include <zelp.h>

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

static void Usage(const char* argv0)
{
    fprintf(stderr,
            "usage: %s [-n READINGS] [-c CONNECTIONS] [-t SECONDS]\n"
            "  -n  readings to print per connection (default 3)\n"
            "  -c  exit after this many connections (default 0: run until Ctrl-C)\n"
            "  -t  exit with status 1 when no device is connected for this long\n"
            "      (default 0: wait for ever)\n",
            argv0);
}

int main(int argc, char** argv)
{
    int readings = 3;
    int connections = 0;
    double timeout = 0;
    int opt;
    while ((opt = getopt(argc, argv, "n:c:t:h")) != -1)
    {
        switch (opt)
        {
        case 'n':
            readings = atoi(optarg);
            break;
        case 'c':
            connections = atoi(optarg);
            break;
        case 't':
            timeout = atof(optarg);
            break;
        default:
            Usage(argv[0]);
            return opt == 'h' ? 0 : 2;
        }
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

    if (!ZELPInit(OnConnection))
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
        /* Wake at least twice a second to notice Ctrl-C and the time-out. */
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 500 * 1000 * 1000;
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
            /* Give up only while no device is there. */
            if (timeout > 0 && !connected && Now() - last_change > timeout)
            {
                fprintf(stderr, "no device for %.0f s, giving up\n", timeout);
                status = 1;
                break;
            }
            continue;
        }
        last_change = Now();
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
