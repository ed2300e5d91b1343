/*
 * Runs the event loop that joins the client sockets to the device worker. Init prepares the
 * descriptors and starts the worker last; Run then dispatches each event by its tag. A request
 * goes from ReadClient through HandleLine to the worker, and the worker's messages come back
 * through the mailbox to Deliver, which passes them to clients with SendTo. While a batch of
 * events is handled, a failing client is only marked by Drop; ReapDropped erases it after the
 * batch, so references to clients stay valid in between.
 */
#include "server.h"

#include "log.h"
#include "signals.h"

#include <zelp.h>

#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelpd
{

namespace
{

// epoll tags of the loop's own descriptors; clients are tagged with their
// ids, which start above these.
enum Tag : std::uint64_t
{
    kTagListener = 1,
    kTagSignal,
    kTagMailbox,
    kTagInterval,
    kTagHousekeeping,
    // Ids only count up from here and are not reused, so a late event or reply cannot reach a
    // newer client by mistake.
    kFirstClientId = 16,
};

bool AddToEpoll(int epoll, int fd, std::uint64_t tag, unsigned events)
{
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = events;
    event.data.u64 = tag;
    return epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) == 0;
}

// Room for --max-clients sockets and the daemon's own descriptors.
void RaiseDescriptorLimit(int clients)
{
    rlimit limit;
    const rlim_t wanted = static_cast<rlim_t>(clients) + 256;
    // A soft limit that is already high enough is left alone.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted)
    {
        // The soft limit cannot pass the hard one. For 1000 clients 1256 is wanted: a hard limit
        // of 4096 gives 1256, one of 1024 gives 1024.
        limit.rlim_cur =
            limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
        // Failure is not fatal: when descriptors run out, Accept pauses instead.
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

std::string LibraryRelease()
{
    const unsigned v = static_cast<unsigned>(ZELPGetVersion());
    return std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "." +
           std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// Ids start at kFirstClientId, not at the member's default of 1, which is the listener's tag.
Server::Server(const Options& options, const Selection& selection, int signalFd)
    : options_(options), selection_(selection), signalFd_(signalFd), release_(LibraryRelease()),
      interval_(options.intervalMs), nextId_(kFirstClientId)
{
}

Server::~Server()
{
    // The metrics callback uses worker_, so the metrics server goes before the worker. mailbox_
    // and store_, which the worker was given, are members and outlive this body.
    clients_.clear();
    metrics_.reset();
    worker_.reset();
    listener_.reset();
    if (housekeeping_ >= 0)
    {
        close(housekeeping_);
    }
    if (epoll_ >= 0)
    {
        close(epoll_);
    }
}

bool Server::Init()
{
    RaiseDescriptorLimit(options_.maxClients);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    housekeeping_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    // If only one of the two was created, the destructor closes it.
    if (epoll_ < 0 || housekeeping_ < 0)
    {
        Log("cannot set up the event loop: %s", std::strerror(errno));
        return false;
    }
    // Interval and first expiry are both one second; a first expiry of zero would leave the timer
    // disarmed.
    const itimerspec second = {{1, 0}, {1, 0}};
    timerfd_settime(housekeeping_, 0, &second, nullptr);

    // A socket handed over at activation comes first: the path and group options are then not
    // consulted. No error and a negative fd means there was none.
    const Activation activation = TakeActivatedSocket();
    if (!activation.error.empty())
    {
        Log("%s", activation.error.c_str());
        return false;
    }
    std::string error;
    if (activation.fd >= 0)
    {
        listener_ = Listener::Adopt(activation.fd);
    }
    else
    {
        const SocketChoice path = ChooseSocketPath(options_.socketPath, std::getenv("ZELP_SOCKET"),
                                                   std::getenv("XDG_RUNTIME_DIR"), geteuid() == 0);
        if (path.path.empty())
        {
            Log("%s", path.error.c_str());
            return false;
        }
        const GroupChoice group = ChooseGroup(options_.group, selection_.port);
        if (!group.error.empty())
        {
            Log("%s", group.error.c_str());
            return false;
        }
        listener_ = Listener::Create(path.path, group, &error);
        if (!listener_)
        {
            Log("%s", error.c_str());
            return false;
        }
    }

    // Created before the metrics server, whose callback calls it, but started only after the last
    // step that can fail.
    worker_ = std::make_unique<DeviceWorker>(selection_.port, mailbox_, store_, release_);
    if (!options_.metrics.empty())
    {
        metrics_ = std::make_unique<MetricsServer>(store_, [this] { worker_->TakeReading(false); });
        if (!metrics_->Start(options_.metrics, &error))
        {
            Log("metrics: %s", error.c_str());
            return false;
        }
    }
    // All are level-triggered: a descriptor that is not drained is reported again by the next
    // epoll_wait.
    if (!AddToEpoll(epoll_, listener_->fd(), kTagListener, EPOLLIN) ||
        !AddToEpoll(epoll_, signalFd_, kTagSignal, EPOLLIN) ||
        !AddToEpoll(epoll_, mailbox_.fd(), kTagMailbox, EPOLLIN) ||
        !AddToEpoll(epoll_, interval_.fd(), kTagInterval, EPOLLIN) ||
        !AddToEpoll(epoll_, housekeeping_, kTagHousekeeping, EPOLLIN))
    {
        Log("cannot set up the event loop: %s", std::strerror(errno));
        return false;
    }
    worker_->Start();
    Log("zelpd %s (libzelp %s, protocol %d) listening on %s; device on %s; readings every %u ms%s",
        release_.c_str(), release_.c_str(), kProtocolVersion, listener_->where().c_str(),
        DescribeSelection(selection_).c_str(), options_.intervalMs,
        options_.allowRaw ? "; raw commands allowed" : "");
    if (metrics_)
    {
        Log("metrics at %s", metrics_->url().c_str());
    }
    return true;
}

int Server::Run()
{
    epoll_event events[64];
    // Checked between batches, so the events that came along with a stop signal are still handled.
    while (!stop_)
    {
        // No timeout is needed, because the housekeeping timer wakes the loop for periodic work.
        const int n = epoll_wait(epoll_, events, 64, -1);
        if (n < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            Log("epoll_wait: %s", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i)
        {
            const std::uint64_t tag = events[i].data.u64;
            switch (tag)
            {
            case kTagListener:
                Accept();
                break;
            case kTagSignal:
                // Several signals may be waiting in the pipe; 0 means it is empty.
                for (int sig = ReadSignal(signalFd_); sig != 0; sig = ReadSignal(signalFd_))
                {
                    if (sig == SIGHUP)
                    {
                        Log("SIGHUP: reconnecting to the device");
                        worker_->Reconnect();
                    }
                    else
                    {
                        Log("%s: stopping", sig == SIGTERM ? "SIGTERM" : "SIGINT");
                        stop_ = true;
                    }
                }
                break;
            case kTagMailbox:
                Deliver(mailbox_.Take());
                break;
            case kTagInterval:
                // TakeTicks stands first so that it runs on every expiry, even with no device or
                // nobody to read for.
                if (interval_.TakeTicks() && connected_ && readingWatchers_ > 0)
                {
                    worker_->TakeReading(true);
                }
                break;
            case kTagHousekeeping:
                Housekeeping();
                break;
            default:
            {
                // A client dropped earlier in this batch is still in the map; its flag keeps its
                // remaining events from being served.
                const auto it = clients_.find(tag);
                if (it == clients_.end() || it->second->dropped)
                {
                    break;
                }
                Client& client = *it->second;
                // Old output goes first, making room before new requests add replies.
                if ((events[i].events & EPOLLOUT) != 0)
                {
                    if (!client.Flush())
                    {
                        Drop(client, "its connection failed");
                        break;
                    }
                    UpdateWritable(client);
                }
                // epoll reports EPOLLHUP and EPOLLERR unasked; reading is how the loop learns that
                // the connection ended.
                if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0)
                {
                    ReadClient(client);
                }
                break;
            }
            }
        }
        // No reference to a client is held at this point, so the marked ones can be erased.
        ReapDropped();
    }
    Shutdown();
    return 0;
}

void Server::Accept()
{
    // Takes every queued connection in one go; the loop ends when accept4 fails, normally because
    // the queue is empty.
    for (;;)
    {
        const int fd = accept4(listener_->fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
        {
            // ECONNABORTED concerns only a peer that gave up while queued; the next one may be
            // fine.
            if (errno == EINTR || errno == ECONNABORTED)
            {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
            {
                // The connection stays queued; try again in a second rather
                // than spin on it.
                Log("cannot accept a client (%s); accepting again in a second",
                    std::strerror(errno));
                // Housekeeping adds the listener back on a later tick.
                epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_->fd(), nullptr);
                acceptPaused_ = true;
            }
            return;
        }
        ucred peer;
        socklen_t length = sizeof peer;
        // If the credentials cannot be had, the pid stays 0.
        std::memset(&peer, 0, sizeof peer);
        getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length);
        // Clients dropped in this batch are still in the map and must not count: with 100 entries,
        // 2 of them dropped, and a limit of 100, the newcomer is accepted.
        if (static_cast<int>(clients_.size() - dropped_.size()) >= options_.maxClients)
        {
            Log("refused a client (pid %d): %d clients already", static_cast<int>(peer.pid),
                options_.maxClients);
            Refuse(fd, "too many clients (at most " + std::to_string(options_.maxClients) + ")");
            continue;
        }
        const std::uint64_t id = nextId_++;
        auto client = std::make_unique<Client>(id, fd, static_cast<int>(peer.pid));
        // Mirrors what epoll is told, so that UpdateWritable can tell when a change is needed.
        client->interest = EPOLLIN;
        if (!AddToEpoll(epoll_, fd, id, EPOLLIN))
        {
            Log("cannot watch a client: %s", std::strerror(errno));
            continue; // the Client closes it
        }
        // Taken before the move below empties the pointer; the object itself stays where it is.
        Client& added = *client;
        clients_.emplace(id, std::move(client));
        Log("client %llu connected (pid %d)", static_cast<unsigned long long>(id),
            static_cast<int>(peer.pid));
        ClientsChanged();
        // Sent last, when the client is in the map and in epoll, because SendTo may change its
        // events or drop it.
        SendTo(added, VersionLine(release_));
    }
}

void Server::Refuse(int fd, const std::string& why)
{
    const std::string line = ErrorLine(why);
    // A single attempt that neither waits nor raises SIGPIPE; the socket is closed whatever the
    // result.
    [[maybe_unused]] const ssize_t sent =
        send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
}

void Server::ReadClient(Client& client)
{
    std::vector<std::string> lines;
    // Complete lines are served even when the same read found the end of input or a line that is
    // too long.
    const Client::Input input = client.Read(&lines, Clock::now());
    for (const std::string& line : lines)
    {
        // Answering an earlier line may have dropped the client; its remaining lines are then
        // discarded.
        if (client.dropped)
        {
            return;
        }
        HandleLine(client, line);
    }
    if (client.dropped)
    {
        return;
    }
    if (input == Client::Input::TooLong)
    {
        // If this send already drops the client, the Drop below does nothing.
        SendTo(client, ErrorLine("line too long (at most 4096 bytes): closing"));
        Drop(client, "it sent a line longer than 4096 bytes");
    }
    else if (input == Client::Input::Ended)
    {
        // A client that only shut its side down still gets what it asked for.
        if (client.pending == 0 && !client.HasUnsent())
        {
            Drop(client, "it left");
        }
        else
        {
            // An ended socket stays readable, so UpdateWritable stops asking for EPOLLIN;
            // otherwise the loop would wake without pause. The client is dropped once its replies
            // are out.
            client.inputEnded = true;
            UpdateWritable(client);
        }
    }
}

void Server::SendTo(Client& client, const std::string& line)
{
    if (client.dropped)
    {
        return;
    }
    if (!client.Send(line))
    {
        // Send fails for a backlog over the limit or for a broken connection; the unsent size
        // tells which.
        Drop(client, client.unsent() > kMaxUnsent ? "it stopped reading (over 1 MiB not taken)"
                                                  : "its connection failed");
        return;
    }
    UpdateWritable(client);
}

void Server::UpdateWritable(Client& client)
{
    if (client.dropped)
    {
        return;
    }
    // The last step for a client that shut its side down: nothing awaited from the worker and
    // nothing left to send.
    if (client.inputEnded && client.pending == 0 && !client.HasUnsent())
    {
        Drop(client, "it left");
        return;
    }
    // EPOLLOUT is asked for only while output waits, since a socket with room is writable all the
    // time. An idle client has EPOLLIN, one with a backlog both, and one with ended input and a
    // backlog EPOLLOUT alone.
    const unsigned interest = (client.inputEnded ? 0U : static_cast<unsigned>(EPOLLIN)) |
                              (client.HasUnsent() ? static_cast<unsigned>(EPOLLOUT) : 0U);
    if (interest == client.interest)
    {
        return;
    }
    epoll_event event;
    std::memset(&event, 0, sizeof event);
    event.events = interest;
    event.data.u64 = client.id();
    epoll_ctl(epoll_, EPOLL_CTL_MOD, client.fd(), &event);
    client.interest = interest;
}

// Only marks the client and takes it out of epoll. Callers still hold references, and Deliver and
// Housekeeping call this while walking clients_, so erasing here would break them.
void Server::Drop(Client& client, const char* why)
{
    // A second entry in dropped_ would spoil the client count in Accept.
    if (client.dropped)
    {
        return;
    }
    client.dropped = true;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, client.fd(), nullptr);
    dropped_.push_back(client.id());
    Log("client %llu gone: %s", static_cast<unsigned long long>(client.id()), why);
}

void Server::ReapDropped()
{
    if (dropped_.empty())
    {
        return;
    }
    for (std::uint64_t id : dropped_)
    {
        clients_.erase(id); // closes the socket
    }
    dropped_.clear();
    // Once for the whole batch; this also stops the readings' timer when the last reader has gone.
    ClientsChanged();
}

void Server::Deliver(std::vector<Message> messages)
{
    for (Message& message : messages)
    {
        switch (message.kind)
        {
        case Message::Kind::Reply:
        {
            // The client may have left while the device was busy; its reply is then discarded.
            const auto it = clients_.find(message.client);
            if (it != clients_.end())
            {
                // Must come before SendTo: UpdateWritable drops a client with ended input only
                // when it sees pending at 0.
                --it->second->pending;
                SendTo(*it->second, message.line);
            }
            break;
        }
        case Message::Kind::Device:
            // Logged here, where the change becomes what clients are told:
            // a client that comes after the line learns the new state.
            connected_ = message.connected;
            Log("%s", message.event.c_str());
            [[fallthrough]];
        case Message::Kind::Setting:
        case Message::Kind::Reading:
            for (auto& entry : clients_)
            {
                Client& client = *entry.second;
                // Device and setting events go to every watcher, readings only to those that asked
                // for them.
                if (client.watching && (message.kind != Message::Kind::Reading || client.readings))
                {
                    SendTo(client, message.line);
                }
            }
            break;
        }
    }
}

void Server::Housekeeping()
{
    std::uint64_t ticks = 0;
    // Reading resets the timer's expiry count; left unread, it would wake the loop again at once.
    while (read(housekeeping_, &ticks, sizeof ticks) < 0 && errno == EINTR)
    {
    }
    // If adding fails, the flag stays set and the next tick tries again.
    if (acceptPaused_ && AddToEpoll(epoll_, listener_->fd(), kTagListener, EPOLLIN))
    {
        acceptPaused_ = false;
    }
    const Clock::time_point now = Clock::now();
    const auto limit = std::chrono::seconds(options_.lineTimeoutS);
    for (auto& entry : clients_)
    {
        Client& client = *entry.second;
        Clock::time_point lastByte;
        // Only an unfinished line is timed; a client that is silent between lines may stay. The
        // check runs once a second, so closing can come about a second after the limit.
        if (!client.dropped && client.PartialLine(&lastByte) && now - lastByte >= limit)
        {
            SendTo(client, ErrorLine("incomplete line for " +
                                     std::to_string(options_.lineTimeoutS) + " s: closing"));
            Drop(client, "its line stayed incomplete");
        }
    }
}

void Server::ClientsChanged()
{
    // Counted afresh on each call, so no caller has to keep the totals right; dropped clients are
    // left out even before they are erased.
    int clients = 0;
    int readers = 0;
    for (const auto& entry : clients_)
    {
        if (!entry.second->dropped)
        {
            ++clients;
            readers += entry.second->readings ? 1 : 0;
        }
    }
    readingWatchers_ = readers;
    store_.SetClients(clients, readers);
    // The timer runs only while at least one client wants readings.
    if (readers > 0)
    {
        interval_.Start();
    }
    else
    {
        interval_.Stop();
    }
}

void Server::Shutdown()
{
    listener_->Close(); // no new clients; the socket made is removed
    if (metrics_)
    {
        // Before the worker stops, because the metrics callback calls into it.
        metrics_->Stop();
    }
    // The exchange under way ends, the library lets the port go, and the
    // watchers hear that the device is no longer served.
    for (const DeviceJob& job : worker_->Stop())
    {
        // Jobs handed back by Stop get no reply through the mailbox, so each is answered here and
        // taken off its client's count.
        const auto it = clients_.find(job.client);
        if (it != clients_.end())
        {
            --it->second->pending;
            SendTo(*it->second, ErrorLine(job.id, "zelpd is stopping"));
        }
    }
    // The loop no longer runs, so what the worker left in the mailbox has to be delivered here.
    Deliver(mailbox_.Take());
    // Taken before the maps are emptied, without the clients already logged as gone.
    const std::size_t count = clients_.size() - dropped_.size();
    clients_.clear();
    dropped_.clear();
    Log("stopped (%zu clients closed)", count);
}

} // namespace zelpd
