// zelpd, the daemon, as its clients see it: the fan-out latency from the end
// of a reading exchange (the READING's "t") to the moment the last of 1, 10
// or 100 watching clients holds that READING; and the daemon's processor
// time at 1, 10 and 100 watchers, read from /proc.
// The daemon is its own process; the virtual device lives in this one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "samples.h"

namespace bench
{
namespace
{

using json = nlohmann::json;
// Handed to zelpd as --interval, and as text, since execl takes strings.
constexpr int kIntervalMs = 50;

// BM_FanOut subtracts the daemon's "t" from a value taken here. That works only while "t" is in
// seconds on this same clock, which Linux shares between processes.
double MonotonicSeconds()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// zelpd on node 0, its socket in a folder of its own, stopped with SIGTERM.
class Zelpd
{
  public:
    // Returns right after the fork, without waiting for the daemon to listen; the connect loop in
    // Watchers absorbs the start-up time.
    explicit Zelpd(int maxClients)
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char folder[] = "/tmp/zelpd-bench-XXXXXX";
        folder_ = mkdtemp(folder) != nullptr ? folder : "/tmp";
        socket_ = folder_ + "/zelpd.sock";
        // Both strings are built before the fork, because a child forked from a process with
        // threads should not allocate memory before it calls exec.
        const std::string clients = std::to_string(maxClients);
        const std::string interval = std::to_string(kIntervalMs);
        pid_ = fork();
        if (pid_ == 0)
        {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            // Closes every descriptor from 3 up, so the daemon inherits none of the benchmark's
            // own. It has to follow the dup2 calls, since it normally closes `null` too.
            syscall(SYS_close_range, 3U, ~0U, 0);
            execl(ZELP_BENCH_ZELPD, ZELP_BENCH_ZELPD, "--port", "0", "--socket", socket_.c_str(),
                  "--interval", interval.c_str(), "--max-clients", clients.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves out the exit handlers and stdio buffers
            // copied from the parent.
            _exit(127);
        }
    }
    ~Zelpd()
    {
        // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process this user
        // may signal.
        if (pid_ > 0)
        {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        // rmdir removes only an empty folder, so it comes after waitpid: the daemon must be gone,
        // and its socket file with it.
        rmdir(folder_.c_str());
    }
    const std::string& socket() const { return socket_; }
    // Processor time of the daemon's threads so far, in seconds, from the
    // nanosecond counters of /proc/PID/task/*/schedstat.
    double Cpu() const
    {
        // Sums the threads alive at the moment of the call. The total counts from their start, so
        // callers take the difference of two calls.
        const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
        double ns = 0;
        if (DIR* dir = opendir(tasks.c_str()))
        {
            while (const dirent* e = readdir(dir))
            {
                std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
                double run = 0;
                // Skipping names with a dot matters: "task/../schedstat" is the main thread's own
                // counter and would add its time twice.
                if (e->d_name[0] != '.' && in >> run)
                    ns += run;
            }
            closedir(dir);
        }
        return ns / 1e9;
    }

  private:
    std::string folder_;
    std::string socket_;
    pid_t pid_ = -1;
};

// Watching clients read through one epoll; each READING's arrival is noted.
class Watchers
{
  public:
    Watchers(const std::string& socket, int count)
    {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
        for (int i = 0; i < count; ++i)
        {
            int fd = -1;
            // The daemon may still be setting up its socket.
            for (int attempt = 0; attempt < 500; ++attempt)
            {
                fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                    break;
                close(fd);
                fd = -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (fd < 0)
                return;
            const std::string watch = "{\"cmd\":\"watch\",\"readings\":true}\n";
            if (write(fd, watch.data(), watch.size()) != static_cast<ssize_t>(watch.size()))
                return;
            epoll_event event{};
            event.events = EPOLLIN;
            // The index this client is about to get in fds_ and buffers_; both grow together
            // below, so one number finds its socket and its partial line.
            event.data.u32 = static_cast<std::uint32_t>(fds_.size());
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
            fds_.push_back(fd);
            buffers_.emplace_back();
        }
    }
    ~Watchers()
    {
        for (int fd : fds_)
            close(fd);
        close(epoll_);
    }
    // True from the first client on; it does not say that the full count connected.
    bool ready() const { return !fds_.empty(); }

    // Reads until `end`; for every READING number the time its last client
    // got it and its "t", and how many clients got it.
    struct Arrival
    {
        double t = 0;
        double last = 0;
        int clients = 0;
    };
    // With null `arrivals` the lines are still read and dropped, which keeps the sockets drained.
    // The 20 ms wait bounds how far a quiet call can run past `end`.
    void ReadUntil(Clock::time_point end, std::map<int, Arrival>* arrivals)
    {
        epoll_event events[128];
        while (Clock::now() < end)
        {
            const int n = epoll_wait(epoll_, events, 128, 20);
            // One time for the whole batch, taken before any read or parse, so that work on one
            // socket is not charged to the next.
            const double now = MonotonicSeconds();
            for (int i = 0; i < n; ++i)
            {
                const std::uint32_t k = events[i].data.u32;
                char data[65536];
                // epoll is level-triggered here, so bytes beyond this buffer make the socket ready
                // again on the next wait.
                const ssize_t got = read(fds_[k], data, sizeof data);
                if (got <= 0)
                    continue;
                std::string& buffer = buffers_[k];
                buffer.append(data, static_cast<std::size_t>(got));
                // A read may end inside a line. After "A\nB" the loop takes A and leaves B in the
                // buffer until its newline arrives.
                for (std::size_t nl = buffer.find('\n'); nl != std::string::npos;
                     nl = buffer.find('\n'))
                {
                    // The false turns exceptions off: a malformed line gives a discarded value,
                    // which fails is_object() below and is skipped.
                    const json line = json::parse(buffer.substr(0, nl), nullptr, false);
                    buffer.erase(0, nl + 1);
                    if (arrivals == nullptr || !line.is_object() ||
                        line.value("class", "") != "READING")
                        continue;
                    const json& f = line["fields"];
                    // Puts together the number split by NumberReadings, low byte first: reading
                    // 300 travels as 44 and 1, and 44 + 256 * 1 = 300.
                    Arrival& a = (*arrivals)[f[1].get<int>() + 256 * f[2].get<int>()];
                    a.t = line["t"].get<double>();
                    a.last = std::max(a.last, now);
                    ++a.clients;
                }
            }
        }
    }

  private:
    int epoll_ = -1;
    std::vector<int> fds_;
    std::vector<std::string> buffers_;
};

// The device numbers its readings (fields 2 and 3), so that every READING
// says which exchange it came from.
void NumberReadings(zelpvdev::Device& device)
{
    // Shared because the interceptor goes on counting after this function has returned.
    auto count = std::make_shared<int>(0);
    device.setInterceptor(
        [count](const Bytes& request) -> std::optional<Bytes>
        {
            if (request != Bytes{kReadingRequest})
                return std::nullopt;
            const int n = ++*count;
            Bytes reply = zelpvdev::defaultReadingReply();
            reply[2] = static_cast<std::uint8_t>(n & 0xFF);
            reply[3] = static_cast<std::uint8_t>(n >> 8);
            return reply;
        });
}

// The device on node 0 (numbering its readings), zelpd, and `clients`
// watchers past the start: the device connected, the first readings out.
struct Setup
{
    // The comma runs DropWorld() before the port is built, and 0 is the port's argument. The extra
    // 16 leaves the daemon room above the watchers' own connections.
    explicit Setup(int clients)
        : port((DropWorld(), 0)), daemon(clients + 16), watchers(daemon.socket(), clients)
    {
        NumberReadings(port.device());
    }
    bool Ready(benchmark::State& state)
    {
        if (!watchers.ready())
        {
            state.SkipWithError("zelpd did not take the clients");
            return false;
        }
        // Half a second of output is thrown away, so start-up lines and readings sent before the
        // numbering began stay out of the measurement.
        watchers.ReadUntil(Clock::now() + std::chrono::milliseconds(500), nullptr);
        return true;
    }
    // The order of these members matters: the device exists before the daemon starts, and the
    // daemon before the watchers connect. Destruction runs backwards, so the daemon is stopped
    // while its device is still there.
    zelpvdev::VirtualPort port;
    Zelpd daemon;
    Watchers watchers;
};

void BM_FanOut(benchmark::State& state, int clients)
{
    if (!RequirePrivateDev(state))
        return;
    Setup setup(clients);
    if (!setup.Ready(state))
        return;
    Watchers& watchers = setup.watchers;
    const double seconds = g_settings.quick ? 2.0 : 20.0;
    std::vector<double> latencies;
    for (auto _ : state)
    {
        std::map<int, Watchers::Arrival> arrivals;
        const auto start = Clock::now();
        watchers.ReadUntil(start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(seconds)),
                           &arrivals);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        for (const auto& [number, a] : arrivals)
        {
            // Readings cut by an edge of the window are left out: if 7 of 10 clients got one
            // before the end, its last arrival is unknown. The factor turns seconds into
            // microseconds.
            if (a.clients == clients)
                latencies.push_back((a.last - a.t) * 1e6);
        }
    }
    if (latencies.empty())
    {
        state.SkipWithError("no READING reached every client");
        return;
    }
    ReportSamples(state, "zelpd/fanout_" + std::to_string(clients), latencies);
    state.counters["p50_us"] = Percentile(latencies, 0.5);
    state.counters["p99_us"] = Percentile(latencies, 0.99);
    state.counters["readings"] = static_cast<double>(latencies.size());
}

// The watchers go on reading throughout the window, so the daemon is measured while its clients
// keep up.
void BM_DaemonCpu(benchmark::State& state, int clients)
{
    if (!RequirePrivateDev(state))
        return;
    Setup setup(clients);
    if (!setup.Ready(state))
        return;
    Watchers& watchers = setup.watchers;
    Zelpd& daemon = setup.daemon;
    for (auto _ : state)
    {
        const double before = daemon.Cpu();
        const auto start = Clock::now();
        watchers.ReadUntil(start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(g_settings.cpuSeconds)),
                           nullptr);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(wall);
        // Scaled to one minute: 0.05 s of processor time in a 10 s window gives 0.05 * 1000 * 60 /
        // 10 = 300 ms per minute.
        state.counters["daemon_ms_per_min"] = (daemon.Cpu() - before) * 1000 * 60 / wall;
        state.counters["window_s"] = wall;
    }
}

} // namespace

// The lambdas capture `clients` by value, since they may run after the loop variable is gone.
void RegisterZelpd()
{
    const auto ms = benchmark::kMillisecond;
    for (int clients : {1, 10, 100})
    {
        RegisterTimed(
            "zelpd/fanout_clients:" + std::to_string(clients),
            [clients](benchmark::State& s) { BM_FanOut(s, clients); }, 1, ms);
    }
    for (int clients : {1, 10, 100})
    {
        RegisterTimed(
            "zelpd/cpu_watchers:" + std::to_string(clients),
            [clients](benchmark::State& s) { BM_DaemonCpu(s, clients); }, 1, ms);
    }
}

} // namespace bench
