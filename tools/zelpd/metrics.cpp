/*
 * Keeps the daemon's current figures in one struct behind one mutex and renders a copy of them as
 * Prometheus text. The setters change the struct under the lock, and Snapshot copies it out, so
 * RenderMetrics formats without holding the lock. ReadingDone and Stop also wake threads blocked
 * in WaitForReadingAfter, which compares the running reading number with one the caller took from
 * an earlier snapshot.
 */
#include "metrics.h"

#include <charconv>

namespace zelpd
{

void MetricsStore::SetConnected(const Identity& identity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.connected = true;
    state_.identity = identity;
    // A new connection starts without a reading, so a value from an earlier one cannot appear
    // beside the new identity.
    state_.reading.reset();
    ++state_.connections;
}

void MetricsStore::SetDisconnected()
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.connected = false;
    state_.identity.reset();
    state_.reading.reset();
}

void MetricsStore::CountExchange(int result)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A result outside 0 to 2 counts as failed, which also keeps the index inside the array: -1
    // and 7 both land in exchanges[1].
    ++state_.exchanges[result >= 0 && result <= 2 ? result : 1];
}

void MetricsStore::ReadingDone(const std::optional<Reading>& reading)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A failed reading leaves no value behind: the series are absent
        // rather than stale.
        if (reading && state_.connected)
        {
            // Stored only while connected: a reading that arrives after SetDisconnected is
            // dropped, so no snapshot pairs a reading with a missing device.
            state_.reading = reading;
        }
        else
        {
            state_.reading.reset();
        }
        // Counted for failed readings too, so a waiting scrape is released at once instead of
        // sitting out its time-out.
        ++state_.readingNumber;
    }
    changed_.notify_all();
}

void MetricsStore::SetClients(int clients, int readingWatchers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    state_.clients = clients;
    state_.readingWatchers = readingWatchers;
}

MetricsSnapshot MetricsStore::Snapshot() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is complete before the lock is released, so its members belong to the same moment.
    return state_;
}

bool MetricsStore::WaitForReadingAfter(std::uint64_t number, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is tested before sleeping, so a reading that ended before this call still
    // counts: with number 7 and readingNumber already 8 it returns true at once. The last test
    // runs with the lock held again and lets a stop win over a reading.
    return changed_.wait_for(lock, timeout,
                             [&] { return stopped_ || state_.readingNumber > number; }) &&
           !stopped_;
}

void MetricsStore::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the mutex so a waiter cannot miss it between its test and its sleep. Nothing
        // here clears it, so later waits return false at once.
        stopped_ = true;
    }
    changed_.notify_all();
}

namespace
{

// A label value: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\\' || c == '"')
        {
            out += '\\';
            out += c;
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else
        {
            out += c;
        }
    }
    return out;
}

// The shortest text that reads back as the same double.
std::string Number(double value)
{
    char text[64];
    // to_chars ignores the locale, so the decimal separator is a point. Its shortest form of a
    // double fits well within 64 characters, so there is no overflow to handle.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

void Family(std::string* out, const char* name, const char* type, const char* help)
{
    *out += std::string("# HELP ") + name + " " + help + "\n";
    *out += std::string("# TYPE ") + name + " " + type + "\n";
}

} // namespace

std::string ModelOfSerial(const std::string& serial)
{
    // Without a hyphen, find gives npos and the whole text is the model; "AB12-0034" gives "AB12".
    return serial.substr(0, serial.find('-'));
}

std::string RenderMetrics(const MetricsSnapshot& s)
{
    std::string out;
    Family(&out, "zelp_connected", "gauge", "Whether the device is connected (1) or not (0).");
    out += std::string("zelp_connected ") + (s.connected ? "1" : "0") + "\n";
    if (s.connected && s.reading)
    {
        Family(&out, "zelp_reading_value", "gauge", "The value of the last reading.");
        out += "zelp_reading_value " + Number(s.reading->value) + "\n";
        Family(&out, "zelp_reading_field", "gauge", "The five fields of the last reading.");
        for (int i = 0; i < 5; ++i)
        {
            // Labels count from 1 while the array counts from 0: fields[0] becomes field="1".
            out += "zelp_reading_field{field=\"" + std::to_string(i + 1) + "\"} " +
                   std::to_string(s.reading->fields[static_cast<std::size_t>(i)]) + "\n";
        }
    }
    Family(&out, "zelp_exchanges_total", "counter",
           "Device exchanges by the library's result: ok (0), failed (1), short (2).");
    // The order must match the indexes that CountExchange uses.
    static const char* const kResults[] = {"ok", "failed", "short"};
    for (int i = 0; i < 3; ++i)
    {
        out += std::string("zelp_exchanges_total{result=\"") + kResults[i] + "\"} " +
               std::to_string(s.exchanges[i]) + "\n";
    }
    Family(&out, "zelp_connections_total", "counter", "Connections made to the device.");
    out += "zelp_connections_total " + std::to_string(s.connections) + "\n";
    Family(&out, "zelp_clients", "gauge", "Clients connected to the daemon's socket.");
    out += "zelp_clients " + std::to_string(s.clients) + "\n";
    if (s.connected && s.identity)
    {
        Family(&out, "zelp_device_info", "gauge",
               "The connected device: its serial number and model.");
        out += "zelp_device_info{serial=\"" + LabelValue(s.identity->serial) + "\",model=\"" +
               LabelValue(ModelOfSerial(s.identity->serial)) + "\"} 1\n";
    }
    return out;
}

} // namespace zelpd
