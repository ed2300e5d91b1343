// The device worker: the one thread that talks to the library.  It starts
// the library's search, hears its connection reports, and runs every device
// exchange one at a time: the clients' requests in arrival order, with the
// readings' interval (or a scrape's reading) taking every other turn.  So the
// interval's reading waits for at most one client exchange, no client waits
// for ever, and no call of the main loop ever waits for the device.
#pragma once

#include "mailbox.h"
#include "metrics.h"
#include "protocol.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zelpd
{

// A client's request that needs the device (or the device's identity).
struct DeviceJob
{
    Command command = Command::Info; // Info, Read, Set or Raw
    std::uint64_t client = 0;
    RequestId id;
    std::vector<int> values;          // Set
    int pid = 0;                      // Set: who set them
    std::vector<unsigned char> bytes; // Raw
    int replyLength = 0;              // Raw
};

class DeviceWorker
{
  public:
    // `port` as ZELPInitPort takes it (-1: every node).  Results go to
    // `mailbox`, figures to `store`.  `release` is the library's version.
    DeviceWorker(int port, Mailbox& mailbox, MetricsStore& store, std::string release);
    ~DeviceWorker(); // Stop()
    DeviceWorker(const DeviceWorker&) = delete;
    DeviceWorker& operator=(const DeviceWorker&) = delete;

    // Starts the thread, which starts the library's search.  Only one
    // worker may run in a process (the library has one connection).
    void Start();
    // A client's request, after every one submitted before.  Its reply comes
    // as a Reply message.
    void Submit(DeviceJob job);
    // One reading at the next turn (before the waiting client requests,
    // unless a reading had the last turn); asking while one waits adds none.  With `broadcast` it
    // goes to the watchers as a Reading message (the interval's); without, it only updates the
    // store (a scrape's).  Ignored while disconnected (the store still hears of it).
    void TakeReading(bool broadcast);
    // Ends the connection and starts the search again (SIGHUP).
    void Reconnect();
    // Drops the requests not started and returns them, lets the exchange
    // under way end, frees the library (telling the watchers when it was
    // connected) and joins the thread.  Idempotent.
    std::vector<DeviceJob> Stop();

  private:
    static void OnConnection(bool connected);
    void PushEvent(unsigned session, bool connected);
    void Run();
    void StartLibrary();
    void StopLibrary();
    void Connected();
    void Disconnected();
    void Execute(const DeviceJob& job);
    void RunReading(bool broadcast);
    void Reply(const DeviceJob& job, std::string line);

    const int port_;
    Mailbox& mailbox_;
    MetricsStore& store_;
    const std::string release_;

    std::mutex mutex_; // guards what follows, up to the thread
    std::condition_variable wake_;
    std::deque<std::pair<unsigned, bool>> events_; // (session, connected) from the library
    std::deque<DeviceJob> jobs_;
    bool readingWanted_ = false;
    bool readingBroadcast_ = false;
    bool reconnect_ = false;
    bool stopping_ = false;
    std::thread thread_;

    // The worker thread's own.
    unsigned session_ = 0; // the library start whose reports count
    bool libraryRunning_ = false;
    bool connected_ = false;
    std::optional<Identity> identity_;
    bool readingsFailing_ = false;
    bool lastWasReading_ = false;
};

} // namespace zelpd
