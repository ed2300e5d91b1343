/*
 * Serves the metrics page over HTTP from a listening socket that it opens itself and hands to
 * libmicrohttpd. Start splits and resolves the address, binds, records the real URL and starts the
 * server thread; Handle runs on that thread and gets its text from Page. Page may ask for a
 * reading and block until the store reports it, which holds up other scrapes on the same thread.
 * Stop therefore ends such a wait through the store before it stops the thread.
 */
#include "metrics_http.h"

#include "signals.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zelpd
{

namespace
{

// How long a scrape waits for the reading it asked for: past the exchange's
// worst case (about 400 ms) behind one other exchange.
constexpr std::chrono::milliseconds kScrapeReadingWait{1000};

MHD_Result Respond(MHD_Connection* connection, unsigned status, const std::string& body,
                   const char* type)
{
    // The library must copy the text, because the body can be a temporary that is gone before the
    // response has been sent.
    MHD_Response* response = MHD_create_response_from_buffer(
        body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
    {
        // MHD_NO makes the library close the connection without an answer.
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
    {
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    }
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    // Gives up this function's own reference, whether or not queueing worked; a queued response
    // keeps another until it is sent.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result Handle(void* context, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* uploadSize, void**)
{
    auto* server = static_cast<MetricsServer*>(context);
    // The library offers body data in pieces. Setting the size to 0 marks a piece as consumed, and
    // MHD_YES keeps the request going until a call comes with no data.
    if (*uploadSize != 0)
    {
        *uploadSize = 0; // a body is not expected; ignore it
        return MHD_YES;
    }
    // HEAD takes the same path as GET; the library leaves out the body by itself.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
        std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
    {
        return Respond(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
    }
    if (std::strcmp(url, "/metrics") != 0)
    {
        return Respond(connection, MHD_HTTP_NOT_FOUND, "zelpd serves /metrics only\n",
                       "text/plain");
    }
    return Respond(connection, MHD_HTTP_OK, server->Page(),
                   "text/plain; version=0.0.4; charset=utf-8");
}

} // namespace

// The port follows the colon right after "]" for a bracketed address, otherwise the last colon.
// "[::1]:9101" gives "::1" and "9101"; "::1:9101" leaves "::1" as the host, which still has a
// colon and is refused. Both outputs may already be written when it returns false.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port,
                   std::string* error)
{
    std::size_t colon = std::string::npos;
    if (!text.empty() && text[0] == '[')
    {
        const std::size_t close = text.find(']');
        // The length test comes before the index, so "[::1]" with nothing after the bracket is
        // refused without reading past the text.
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
        {
            *error = "write an IPv6 address as [ADDRESS]:PORT";
            return false;
        }
        *host = text.substr(1, close - 1);
        colon = close + 1;
    }
    else
    {
        colon = text.rfind(':');
        if (colon == std::string::npos)
        {
            *error = "give HOST:PORT";
            return false;
        }
        *host = text.substr(0, colon);
        if (host->find(':') != std::string::npos)
        {
            *error = "write an IPv6 address as [ADDRESS]:PORT";
            return false;
        }
    }
    *port = text.substr(colon + 1);
    if (host->empty())
    {
        *error = "HOST is required (for example 127.0.0.1)";
        return false;
    }
    // The tests run left to right: at most five characters, digits only, and only then stoi, which
    // so sees at most 99999 and cannot throw.
    if (port->empty() || port->size() > 5 ||
        port->find_first_not_of("0123456789") != std::string::npos || std::stoi(*port) > 65535)
    {
        *error = "PORT must be a number from 0 to 65535";
        return false;
    }
    return true;
}

MetricsServer::MetricsServer(MetricsStore& store, std::function<void()> takeReading)
    : store_(store), takeReading_(std::move(takeReading))
{
}

MetricsServer::~MetricsServer()
{
    Stop();
}

bool MetricsServer::Start(const std::string& address, std::string* error)
{
    std::string host;
    std::string port;
    if (!SplitHostPort(address, &host, &port, error))
    {
        return false;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The port is known to be digits by now, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (resolved != 0)
    {
        *error = "cannot resolve '" + host + "': " + gai_strerror(resolved);
        return false;
    }
    // Only the first address found is used, so a name with several addresses still gets one
    // listening socket.
    const addrinfo* a = found;
    const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    // The chain stops at the first step that fails. SO_REUSEADDR lets a restarted daemon bind
    // while old connections linger in TIME_WAIT, and IPV6_V6ONLY keeps a socket on [::] from
    // taking IPv4 connections as well.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        (a->ai_family == AF_INET6 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
        bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 16) != 0)
    {
        *error = "cannot listen on " + address + ": " + std::strerror(errno);
        if (fd >= 0)
        {
            close(fd);
        }
        freeaddrinfo(found);
        return false;
    }
    // Kept in a variable because `a` points into the list freed on the next line.
    const bool v6 = a->ai_family == AF_INET6;
    freeaddrinfo(found);

    sockaddr_storage bound;
    socklen_t length = sizeof bound;
    // Asks the kernel what was bound: with port 0 in the address, only this tells the port for the
    // URL.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
    char text[INET6_ADDRSTRLEN] = "";
    int boundPort = 0;
    if (v6)
    {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
        boundPort = ntohs(in6->sin6_port);
        url_ = std::string("http://[") + text + "]:" + std::to_string(boundPort) + "/metrics";
    }
    else
    {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&bound);
        inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        boundPort = ntohs(in4->sin_port);
        url_ = std::string("http://") + text + ":" + std::to_string(boundPort) + "/metrics";
    }

    // The server's thread starts with every asynchronous signal blocked.
    AsyncSignalsBlocked blocked;
    // The library uses the given socket, so its own port argument is 0. Handle receives `this` as
    // its context, so the object must stay in place while the server runs. At most 16 connections
    // are held, and one idle for 10 seconds is closed.
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG | (v6 ? MHD_USE_IPv6 : 0), 0, nullptr,
        nullptr, &Handle, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT, 16U,
        MHD_OPTION_CONNECTION_TIMEOUT, 10U, MHD_OPTION_END);
    if (daemon_ == nullptr)
    {
        *error = "the HTTP server did not start";
        // After a failed start the socket still belongs to this function; daemon_ stays null, so
        // Stop has nothing to do.
        close(fd);
        return false;
    }
    return true;
}

void MetricsServer::Stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit Stop.
    if (daemon_ != nullptr)
    {
        store_.Stop();            // a scrape waiting for a reading returns at once
        MHD_stop_daemon(daemon_); // closes the listening socket too
        daemon_ = nullptr;
    }
}

std::string MetricsServer::Page()
{
    // Taken before the reading is requested, so its number is older than the result: if it says 7,
    // the reading makes it 8, and the wait below ends even when the reading was faster than this
    // thread.
    MetricsSnapshot snapshot = store_.Snapshot();
    // Nobody watches readings: this scrape takes its own.
    if (snapshot.connected && snapshot.readingWatchers == 0)
    {
        // Runs on the HTTP thread, so the callback must be callable from there.
        takeReading_();
        if (store_.WaitForReadingAfter(snapshot.readingNumber, kScrapeReadingWait))
        {
            // A failed reading ends the wait too, and the new snapshot then has no value. After a
            // time-out the first snapshot is shown as it was.
            snapshot = store_.Snapshot();
        }
    }
    return RenderMetrics(snapshot);
}

} // namespace zelpd
