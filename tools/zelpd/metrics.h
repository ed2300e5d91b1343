// The figures that /metrics shows, kept up to date by the device worker (the
// device) and the main loop (the clients), and their Prometheus text.
#pragma once

#include "protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zelpd
{

struct MetricsSnapshot
{
    bool connected = false;
    std::optional<Reading> reading;         // only while connected
    std::optional<Identity> identity;       // only while connected
    std::uint64_t exchanges[3] = {0, 0, 0}; // by the library's result code: ok, failed, short
    std::uint64_t connections = 0;
    int clients = 0;
    int readingWatchers = 0;
    std::uint64_t readingNumber = 0; // counts the readings taken and skipped
};

// Every member function may be called from any thread.
class MetricsStore
{
  public:
    void SetConnected(const Identity& identity);
    void SetDisconnected();
    void CountExchange(int result);
    // A reading was taken (`reading`) or could not be (nullopt); either way a
    // scrape waiting for one goes on.
    void ReadingDone(const std::optional<Reading>& reading);
    void SetClients(int clients, int readingWatchers);
    MetricsSnapshot Snapshot() const;
    // Waits until a reading after `number` is done, `timeout` passes or
    // Stop() is called; false unless a reading was done.
    bool WaitForReadingAfter(std::uint64_t number, std::chrono::milliseconds timeout);
    void Stop();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    MetricsSnapshot state_;
    bool stopped_ = false;
};

// The text exposition format 0.0.4 of a snapshot.
std::string RenderMetrics(const MetricsSnapshot& snapshot);

// The model part of a serial number: the text before its hyphen.
std::string ModelOfSerial(const std::string& serial);

} // namespace zelpd
