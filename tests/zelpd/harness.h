// What the zelpd tests share: the daemon as a program of its own (its
// standard error collected, its descriptors and processor time read from
// /proc), clients that speak its protocol, and a virtual device whose
// readings count up, so that every READING says which exchange it came from.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef ZELP_TEST_TIME_FACTOR
#define ZELP_TEST_TIME_FACTOR 1
#endif

namespace zelpvdev
{
class Device;
}

namespace zelpd_test
{

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A bound for a native build, stretched under sanitizers.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds bound)
{
    return bound * ZELP_TEST_TIME_FACTOR;
}

// A fresh folder, removed with what it holds.
class TempDir
{
  public:
    explicit TempDir(const char* base = "/tmp");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// One run of zelpd, or of another program such as the zelp tool as its
// client: its standard error (the log) and its standard output collected.
class Daemon
{
  public:
    // Starts `program` with `args`.  With `listenFd` >= 0 that socket becomes
    // descriptor 3 and LISTEN_FDS=1 and LISTEN_PID name the daemon (or
    // `listenPidOverride` when given).  `env` entries ("NAME=value", or
    // "NAME" to remove one) change the environment.
    Daemon(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {}, int listenFd = -1,
           std::optional<pid_t> listenPidOverride = std::nullopt);
    ~Daemon(); // SIGKILL when still running
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until standard error holds `text`; false on time-out or exit.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout);
    std::string Log();
    // Standard output, and a wait until it holds `text` (false on time-out
    // or once the output has ended without it).
    bool WaitForOut(const std::string& text, std::chrono::milliseconds timeout);
    // Waits until standard output is longer than `length` bytes.
    bool WaitForOutPast(std::size_t length, std::chrono::milliseconds timeout);
    std::string Out();
    // Waits until both streams have ended (the program and every child that
    // kept them have gone); false on time-out.
    bool WaitForEnd(std::chrono::milliseconds timeout);
    void Signal(int sig);
    // The exit status (128 + signal when killed), or nullopt when it has not
    // ended within `timeout`.
    std::optional<int> Wait(std::chrono::milliseconds timeout);
    bool running() const { return !reaped_; }
    int CountDescriptors() const;
    // Processor time (user + system) so far.
    double CpuSeconds() const;

  private:
    // Collects what `fd` gives into `text` until it ends, then sets `ended`.
    void Drain(int fd, std::string* text, bool* ended);
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int err_ = -1;
    int out_ = -1;
    std::thread drainErr_;
    std::thread drainOut_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string log_;
    std::string outText_;
    bool ended_ = false;
    bool outEnded_ = false;
};

// One client of the daemon's socket.
class Client
{
  public:
    explicit Client(const std::string& socketPath);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Sends bytes as they are (blocking); false once the daemon is gone.
    bool Send(const std::string& bytes);
    bool SendLine(const json& request) { return Send(request.dump() + "\n"); }
    // The next line the daemon sent, parsed; nullopt on time-out or EOF.
    std::optional<json> Next(std::chrono::milliseconds timeout = 5s);
    // Lines until one of class `cls` (the others are kept in skipped()).
    std::optional<json> NextOf(const std::string& cls, std::chrono::milliseconds timeout = 5s);
    // True once the daemon closed the connection (lines before are dropped).
    bool WaitClosed(std::chrono::milliseconds timeout);
    // Reads what has arrived without waiting; false once closed.
    bool Pump();
    std::deque<json>& lines() { return lines_; }
    bool closed() const { return closed_; }
    void Close();

  private:
    bool ReadSome(int timeoutMs);
    int fd_ = -1;
    std::string buffer_;
    std::deque<json> lines_;
    bool closed_ = false;
};

// Reads from every client until `done()` or the time-out; false on time-out.
bool PumpAll(const std::vector<Client*>& clients, std::chrono::milliseconds timeout,
             const std::function<bool()>& done);

// Makes `device` answer the n-th reading request (from 1) with fields
// 1, n & 0xFF, n >> 8, 0, 0 and the value n / 1000.
void CountReadings(zelpvdev::Device& device);
// n of such a READING.
int ReadingNumber(const json& reading);
std::size_t ReadingRequests(const zelpvdev::Device& device);

// CLOCK_MONOTONIC in seconds, as the daemon's "t".
double MonotonicNow();

} // namespace zelpd_test
