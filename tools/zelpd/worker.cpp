/*
 * Runs one thread that makes the device exchanges and turns connection reports, timer readings and
 * client requests into messages and figures. Other threads only set a flag or queue an item under
 * mutex_ and notify; Run() picks one item per turn, releases the lock and then acts on it. The
 * library's reports reach that queue through a static callback, which finds the worker and its
 * session number in two globals. Results leave by the metrics store and the mailbox, so callers
 * never get a return value from the device. Start() launches the thread; Stop() empties the queue,
 * wakes the thread and waits until it has freed the library.
 */
#include "worker.h"

#include "log.h"
#include "signals.h"

#include <zelp.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>

namespace zelpd
{

namespace
{

// The library's callback has no context: the worker it reports to, and the
// library start it belongs to (0 while none may report).  A report of an
// earlier start that is still on its way is recognised by its session and
// dropped.
std::atomic<DeviceWorker*> g_worker{nullptr};
std::atomic<unsigned> g_session{0};

// Inclusive: FindConnectedNode() tries numbers 0 to 127, so 128 nodes.
constexpr int kLastNode = 127;

std::string NodePath(int node)
{
    return "/dev/ttyACM" + std::to_string(node);
}

// The node of the library's port: the /dev/ttyACM node whose device is that
// of one of this process's descriptors.  Looks at nothing but stat().
int FindConnectedNode()
{
    // Device numbers of every character device this process has open. If /proc cannot be read the
    // set stays empty and the result is -1.
    std::set<dev_t> devices;
    if (DIR* dir = opendir("/proc/self/fd"))
    {
        while (const dirent* entry = readdir(dir))
        {
            struct stat info;
            const std::string path = std::string("/proc/self/fd/") + entry->d_name;
            // stat() follows the link in /proc, so info describes the opened file itself. The test
            // on '.' skips the entries "." and "..".
            if (entry->d_name[0] != '.' && stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode))
            {
                devices.insert(info.st_rdev);
            }
        }
        closedir(dir);
    }
    // Terminals or /dev/null may be in the set too, but they carry other device numbers than the
    // ttyACM nodes. With several matches the lowest number wins.
    for (int node = 0; node <= kLastNode; ++node)
    {
        struct stat info;
        if (stat(NodePath(node).c_str(), &info) == 0 && S_ISCHR(info.st_mode) &&
            devices.count(info.st_rdev) != 0)
        {
            return node;
        }
    }
    return -1;
}

// Meant for results other than 0: 1 gives "failed", every other value "short transfer".
const char* ResultText(int result)
{
    return result == 1 ? "failed" : "short transfer";
}

} // namespace

DeviceWorker::DeviceWorker(int port, Mailbox& mailbox, MetricsStore& store, std::string release)
    : port_(port), mailbox_(mailbox), store_(store), release_(std::move(release))
{
}

DeviceWorker::~DeviceWorker()
{
    Stop();
}

void DeviceWorker::Start()
{
    // The new thread inherits this mask and keeps it; the caller's own mask comes back when
    // Start() returns. Threads that the library creates from the worker thread inherit it in turn.
    AsyncSignalsBlocked blocked;
    thread_ = std::thread(&DeviceWorker::Run, this);
}

void DeviceWorker::Submit(DeviceJob job)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stop() has already taken the queue by now, so a late job is discarded and gets no Reply
        // message.
        if (stopping_)
        {
            return;
        }
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void DeviceWorker::TakeReading(bool broadcast)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readingWanted_ = true;
        // Merges requests that share one reading: a scrape (false) followed by the interval (true)
        // gives one reading that is broadcast, and a later false does not cancel that.
        readingBroadcast_ = readingBroadcast_ || broadcast;
    }
    wake_.notify_one();
}

void DeviceWorker::Reconnect()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reconnect_ = true;
    }
    wake_.notify_one();
}

std::vector<DeviceJob> DeviceWorker::Stop()
{
    std::vector<DeviceJob> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Done under the same lock that sets stopping_, so a job is either returned here or
        // already taken by Run(), never both. A second call finds the queue empty and returns
        // nothing.
        dropped.assign(std::make_move_iterator(jobs_.begin()),
                       std::make_move_iterator(jobs_.end()));
        jobs_.clear();
    }
    wake_.notify_one();
    if (thread_.joinable())
    {
        // Joined without holding mutex_: the worker needs it to see stopping_, and PushEvent()
        // needs it while the library is being freed.
        thread_.join();
    }
    return dropped;
}

void DeviceWorker::OnConnection(bool connected)
{
    // Runs on the library's thread: a short lock, never a device call.
    DeviceWorker* worker = g_worker.load();
    const unsigned session = g_session.load();
    if (worker != nullptr && session != 0)
    {
        worker->PushEvent(session, connected);
    }
}

void DeviceWorker::PushEvent(unsigned session, bool connected)
{
    try
    {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(session, connected);
    }
    catch (...)
    {
        return; // the callback is called from C: nothing may leave it
    }
    wake_.notify_one();
}

void DeviceWorker::StartLibrary()
{
    // Gives each start its own number and skips 0, which means that no report counts. The first
    // start is 1; after the largest unsigned value the sum wraps to 0 and 1 is used instead.
    session_ = session_ + 1 == 0 ? 1 : session_ + 1;
    // Both globals are set before ZELPInitPort(), because the library's thread may report before
    // that call returns.
    g_worker.store(this);
    g_session.store(session_);
    libraryRunning_ = ZELPInitPort(port_, &DeviceWorker::OnConnection);
    if (!libraryRunning_)
    {
        Log("the library could not start its connection thread; trying again in a second");
    }
}

void DeviceWorker::StopLibrary()
{
    // Cleared before the library is freed, so that reports made during the teardown are ignored.
    // One that read the old number just before still gets queued, and Run() drops it once a new
    // start has changed session_.
    g_session.store(0);
    ZELPFree();
    // No report comes after ZELPFree(); the last one may not have come.
    libraryRunning_ = false;
    // The library's own false report is ignored from here on, so the change is announced here; the
    // test keeps a device that was never connected from being announced as gone.
    if (connected_)
    {
        Disconnected();
    }
}

void DeviceWorker::Run()
{
    StartLibrary();
    for (;;)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [this]
        { return stopping_ || !events_.empty() || reconnect_ || readingWanted_ || !jobs_.empty(); };
        // While the library runs only a notification ends the wait. Otherwise a quiet second leads
        // to another start, yet requests are still served in between and answered as not
        // connected.
        if (libraryRunning_)
        {
            wake_.wait(lock, ready);
        }
        else if (!wake_.wait_for(lock, std::chrono::seconds(1), ready) && !stopping_)
        {
            lock.unlock();
            StartLibrary();
            continue;
        }
        if (stopping_)
        {
            // Leaving the loop destroys the lock, so StopLibrary() below runs with mutex_ free.
            break;
        }
        if (!events_.empty())
        {
            const auto event = events_.front();
            events_.pop_front();
            lock.unlock();
            // A report equal to the current state is harmless: when Connected() gives up early,
            // connected_ stays false and the false report that follows ends here.
            if (event.first != session_ || event.second == connected_)
            {
                continue; // an earlier start's, or no change
            }
            if (event.second)
            {
                Connected();
            }
            else
            {
                Disconnected();
            }
            continue;
        }
        if (reconnect_)
        {
            reconnect_ = false;
            lock.unlock();
            Log("reconnecting");
            StopLibrary();
            StartLibrary();
            continue;
        }
        // A reading goes before the clients' requests, but never twice in a
        // row while one waits: at an interval shorter than an exchange the
        // readings would otherwise take every turn.
        if (readingWanted_ && (!lastWasReading_ || jobs_.empty()))
        {
            const bool broadcast = readingBroadcast_;
            // Cleared before the exchange starts, so a request made during it asks for a further
            // reading.
            readingWanted_ = false;
            readingBroadcast_ = false;
            lock.unlock();
            lastWasReading_ = true;
            RunReading(broadcast);
            continue;
        }
        // The queue cannot be empty here: the wait ended for some reason, the others were handled
        // above, and a wanted reading with no job queued was taken just before.
        DeviceJob job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        lastWasReading_ = false;
        Execute(job);
    }
    StopLibrary();
    g_worker.store(nullptr);
}

void DeviceWorker::Connected()
{
    MODEL_INFORMATION model;
    HW_INFORMATION hardware;
    // Zeroed so that a query that fills in nothing fails the model check below instead of testing
    // leftover stack contents.
    std::memset(&model, 0, sizeof model);
    std::memset(&hardware, 0, sizeof hardware);
    ZELPGetDeviceInformation(&model);
    ZELPGetHWInformation(&hardware);
    Identity identity;
    char serial[64];
    // Copies the text into a local buffer, cutting it to 63 characters if longer.
    std::snprintf(serial, sizeof serial, "%s", ZELPGetSerialNumber());
    if (model.chModel1 != 'A' || model.chModel2 != 'V')
    {
        return; // gone again already: its false report follows and changes nothing
    }
    identity.serial = serial;
    identity.model1 = model.chModel1;
    identity.model2 = model.chModel2;
    identity.model3 = static_cast<int>(model.chModel3);
    identity.model4 = static_cast<int>(model.chModel4);
    identity.model5 = model.nModel5;
    identity.model6 = model.nModel6;
    identity.hw1 = hardware.nHW1;
    identity.hw2 = hardware.nHW2;
    identity.hw3 = hardware.nHW3;
    // A fixed port is its own answer; only a search over every node has to look up which one was
    // opened, and that may still give -1.
    identity.port = port_ >= 0 ? port_ : FindConnectedNode();
    connected_ = true;
    identity_ = identity;
    // A new connection starts afresh, so its first failed reading is logged again.
    readingsFailing_ = false;
    store_.SetConnected(identity);
    Message message;
    message.kind = Message::Kind::Device;
    message.connected = true;
    message.line = DeviceLine(true);
    message.event = "device " + identity.serial + " connected on " +
                    (identity.port >= 0 ? NodePath(identity.port) : std::string("an unknown node"));
    mailbox_.Post(std::move(message));
}

void DeviceWorker::Disconnected()
{
    connected_ = false;
    identity_.reset();
    store_.SetDisconnected();
    Message message;
    message.kind = Message::Kind::Device;
    message.connected = false;
    message.line = DeviceLine(false);
    message.event = "device disconnected";
    mailbox_.Post(std::move(message));
}

void DeviceWorker::Reply(const DeviceJob& job, std::string line)
{
    Message message;
    message.kind = Message::Kind::Reply;
    message.client = job.client;
    message.line = std::move(line);
    mailbox_.Post(std::move(message));
}

void DeviceWorker::RunReading(bool broadcast)
{
    if (!connected_)
    {
        // The store hears of the missing reading, but no exchange is counted since none took
        // place.
        store_.ReadingDone(std::nullopt);
        return;
    }
    zelpd::Reading reading;
    // The library writes its five integers straight into the array, which must therefore hold at
    // least five.
    int* f = reading.fields.data();
    const int result = ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &reading.value);
    reading.t = MonotonicSeconds();
    store_.CountExchange(result);
    if (result != 0)
    {
        store_.ReadingDone(std::nullopt);
        // Results 1, 1, 0, 1 log a failure, nothing, the recovery, and a failure again. Reads made
        // for clients do not touch this flag.
        if (!readingsFailing_)
        {
            Log("reading failed (result %d: no valid reply); said once until one works", result);
            readingsFailing_ = true;
        }
        return;
    }
    if (readingsFailing_)
    {
        Log("readings work again");
        readingsFailing_ = false;
    }
    store_.ReadingDone(reading);
    if (broadcast)
    {
        Message message;
        message.kind = Message::Kind::Reading;
        message.line = ReadingLine(reading, nullptr);
        mailbox_.Post(std::move(message));
    }
}

void DeviceWorker::Execute(const DeviceJob& job)
{
    // Answered before the connection test, since it needs no exchange: while disconnected the line
    // is built without an identity.
    if (job.command == Command::Info)
    {
        Reply(job, InfoLine(job.id, connected_ ? identity_ : std::nullopt, release_));
        return;
    }
    if (!connected_)
    {
        Reply(job, ErrorLine(job.id, "the device is not connected"));
        return;
    }
    switch (job.command)
    {
    case Command::Read:
    {
        zelpd::Reading reading;
        int* f = reading.fields.data();
        const int result = ZELPReadValue(&f[0], &f[1], &f[2], &f[3], &f[4], &reading.value);
        reading.t = MonotonicSeconds();
        store_.CountExchange(result);
        // A client's read refreshes the store like an interval reading, but its values go to that
        // client alone and not to the watchers.
        store_.ReadingDone(result == 0 ? std::optional<zelpd::Reading>(reading) : std::nullopt);
        Reply(job, result == 0 ? ReadingLine(reading, &job.id)
                               : ExchangeErrorLine(job.id,
                                                   "no valid reply from the device (result " +
                                                       std::to_string(result) + ")",
                                                   result));
        return;
    }
    case Command::Set:
    {
        const std::vector<int>& v = job.values;
        // Five values select the extended call; any other count uses the first four, so a Set job
        // must hold at least four.
        const int result = v.size() == 5 ? ZELPUpdateSettingEx(v[0], v[1], v[2], v[3], v[4])
                                         : ZELPUpdateSetting(v[0], v[1], v[2], v[3]);
        store_.CountExchange(result);
        if (result != 0)
        {
            Reply(job, ExchangeErrorLine(job.id,
                                         std::string("the device did not take the setting (") +
                                             ResultText(result) + ", result " +
                                             std::to_string(result) + ")",
                                         result));
            return;
        }
        // The client's answer is posted before the notice to the watchers, and a refused setting
        // produces no notice.
        Reply(job, OkLine(job.id));
        Message message;
        message.kind = Message::Kind::Setting;
        message.line = SettingLine(v, job.pid);
        mailbox_.Post(std::move(message));
        return;
    }
    case Command::Raw:
    {
        std::vector<unsigned char> reply(static_cast<std::size_t>(job.replyLength));
        // Goes in as the room in the buffer and is read back as the length received. A job that
        // expects no reply uses the plain call and leaves it at 0.
        int length = job.replyLength;
        const int n = static_cast<int>(job.bytes.size());
        const int result = length == 0
                               ? ZELPSendRawCommand(job.bytes.data(), n, nullptr, 0)
                               : ZELPSendRawCommandEx(job.bytes.data(), n, reply.data(), &length);
        store_.CountExchange(result);
        // Bounds the reported length by the buffer: with room for 8, a length of 5 keeps 5 bytes,
        // 12 keeps 8 and -1 keeps none. Result 1 discards the bytes, while other nonzero results
        // keep what arrived and pass the result on with it.
        reply.resize(
            result == 1 ? 0
                        : static_cast<std::size_t>(std::max(0, std::min(length, job.replyLength))));
        Reply(job, RawLine(job.id, reply, result));
        return;
    }
    default:
        return;
    }
}

} // namespace zelpd
