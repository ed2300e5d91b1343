// The opt-in metrics endpoint: GET /metrics over HTTP, served by
// libmicrohttpd on its own thread at the one address --metrics names.
#pragma once

#include "metrics.h"

#include <functional>
#include <string>

struct MHD_Daemon;

namespace zelpd
{

// "127.0.0.1:9101", "[::1]:9101" or "name:9101": HOST and PORT, both required.
bool SplitHostPort(const std::string& text, std::string* host, std::string* port,
                   std::string* error);

class MetricsServer
{
  public:
    // `takeReading` asks the device worker for a reading; a scrape calls it
    // when no client watches readings and waits for that reading.
    MetricsServer(MetricsStore& store, std::function<void()> takeReading);
    ~MetricsServer(); // Stop()
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Listens on HOST:PORT (port 0: any free port) and starts serving.
    bool Start(const std::string& address, std::string* error);
    // "http://HOST:PORT/metrics" with the port really bound.
    const std::string& url() const { return url_; }
    void Stop();

    // The page a scrape gets (public for the handler).
    std::string Page();

  private:
    MetricsStore& store_;
    std::function<void()> takeReading_;
    MHD_Daemon* daemon_ = nullptr;
    std::string url_;
};

} // namespace zelpd
