// The daemon's main loop: one epoll over the listening socket, the clients,
// the signals, the device worker's mailbox and the two timers (the readings'
// interval, and a once-a-second check for stalled lines).  Everything that
// touches a client happens on this thread; nothing here waits for a client
// or for the device.
#pragma once

#include "client.h"
#include "interval.h"
#include "listener.h"
#include "mailbox.h"
#include "metrics.h"
#include "metrics_http.h"
#include "options.h"
#include "selection.h"
#include "worker.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zelpd
{

class Server
{
  public:
    Server(const Options& options, const Selection& selection, int signalFd);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Sets up the socket, the metrics endpoint and the device worker; false
    // with the reason logged.
    bool Init();
    // Serves until SIGTERM or SIGINT, then stops cleanly.  Returns the exit
    // status.
    int Run();

  private:
    // Loop parts (server.cpp).
    void Accept();
    void Refuse(int fd, const std::string& why);
    void ReadClient(Client& client);
    void Deliver(std::vector<Message> messages);
    void SendTo(Client& client, const std::string& line);
    void Drop(Client& client, const char* why);
    void UpdateWritable(Client& client);
    void ReapDropped();
    void Housekeeping();
    void ClientsChanged();
    void Shutdown();

    // The protocol's requests (requests.cpp).
    void HandleLine(Client& client, const std::string& line);
    void Watch(Client& client, const Request& request);
    void ToDevice(Client& client, Request request);

    const Options options_;
    const Selection selection_;
    const int signalFd_;
    const std::string release_;
    int epoll_ = -1;
    int housekeeping_ = -1; // timerfd, once a second
    std::unique_ptr<Listener> listener_;
    bool acceptPaused_ = false;
    Mailbox mailbox_;
    MetricsStore store_;
    IntervalTimer interval_;
    std::unique_ptr<DeviceWorker> worker_;
    std::unique_ptr<MetricsServer> metrics_;
    std::map<std::uint64_t, std::unique_ptr<Client>> clients_;
    std::vector<std::uint64_t> dropped_;
    std::uint64_t nextId_ = 1;
    bool connected_ = false; // as the worker last told
    int readingWatchers_ = 0;
    bool stop_ = false;
};

// The library's version as text, "1.0.1.1".
std::string LibraryRelease();

} // namespace zelpd
