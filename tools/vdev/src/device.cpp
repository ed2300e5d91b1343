// The device's behaviour: one thread per served descriptor, an event loop
// that reads and records requests at once and writes answers when due.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "zelpvdev/device.h"

namespace zelpvdev
{

namespace
{

// How long a descriptor whose other side is closed is left alone before it
// is looked at again.
constexpr auto kHangupRetry = std::chrono::milliseconds(5);
// How long one answer may wait for output room before it is dropped.
constexpr auto kWriteLimit = std::chrono::milliseconds(1000);

// Rounds up to whole milliseconds for poll(): 1200 us gives (1200 + 999) / 1000 = 2. Rounding down
// would wake the loop early and make it spin with a zero timeout until the due time.
int MillisUntil(Clock::time_point due, Clock::time_point now)
{
    if (due <= now)
        return 0;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(due - now).count();
    return static_cast<int>((us + 999) / 1000);
}

// Writes all of data to a non-blocking fd, waiting for room up to kWriteLimit.
// Returns the number of bytes written.
std::size_t WriteAll(int fd, const Bytes& data)
{
    std::size_t done = 0;
    // One deadline covers the whole answer, however many partial writes it takes. This runs on the
    // device thread, so no request is read while it waits.
    auto limit = Clock::now() + kWriteLimit;
    while (done < data.size())
    {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0)
        {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN means the output is full and leads to the wait below. Other errors end the
        // attempt, and the caller sees a count smaller than data.size().
        if (n < 0 && errno != EAGAIN)
            break;
        auto now = Clock::now();
        if (now >= limit)
            break;
        // The result of poll() is not needed: the loop tries the write again and checks the
        // deadline itself.
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, MillisUntil(limit, now));
    }
    return done;
}

} // namespace

Device::Device() : identity_(defaultIdentityBlock()), reading_(defaultReadingReply()) {}

// Run() uses the members through this, so the thread has to be joined before they are destroyed.
Device::~Device()
{
    stop();
}

void Device::setIdentity(const Bytes& block)
{
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = block;
}

Bytes Device::identity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return identity_;
}

// Fault and block are combined when a request is handled, so the two setters may be called in
// either order. Answers already queued keep their old bytes.
void Device::setIdentityFault(IdentityFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fault_ = fault;
}

IdentityFault Device::identityFault() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fault_;
}

void Device::setReadingReply(const Bytes& reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    reading_ = reply;
}

// Handle() calls a copy taken under the lock, so the previous handler may still be running when
// this returns.
void Device::setRawHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(mutex_);
    raw_ = std::move(handler);
}

void Device::setInterceptor(Interceptor interceptor)
{
    std::lock_guard<std::mutex> lock(mutex_);
    interceptor_ = std::move(interceptor);
}

void Device::setObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

void Device::setReplyShape(const ReplyShape& shape)
{
    std::lock_guard<std::mutex> lock(mutex_);
    shape_ = shape;
}

ReplyShape Device::replyShape() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return shape_;
}

void Device::setForeign(bool foreign)
{
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_ = foreign;
}

void Device::setReading(bool reading)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reading_enabled_ = reading;
    }
    // Without the wake-up, a loop sleeping in poll() with the descriptor masked out would not
    // notice that reading is on again. Wake() takes mutex_ itself, hence the inner scope above.
    Wake();
}

void Device::start(int fd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread whose Run() has returned by itself is still joinable, so stop() is needed before
    // the next start() in that case too.
    if (thread_.joinable())
        throw std::logic_error("zelpvdev::Device::start: already serving");
    // The existing flags are kept and O_NONBLOCK is added. Run() reads with mutex_ held and
    // WriteAll() counts on EAGAIN, so a blocking descriptor would stall both. The flag stays set
    // after stop().
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "fcntl O_NONBLOCK");
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    stop_ = false;
    // Anything queued while no thread was serving, such as injected bytes, is dropped here.
    pending_.clear();
    lastDue_ = Clock::time_point{};
    int wakeFd = wake_[0];
    // The new thread's first step is to take mutex_, so it waits until this method has finished
    // setting up.
    thread_ = std::thread([this, fd, wakeFd] { Run(fd, wakeFd); });
}

void Device::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable())
            return;
        stop_ = true;
    }
    // The lock is released before waking and joining: Run() needs mutex_ to see stop_, so joining
    // with it held would deadlock. The pipe is closed after the join because the thread polls it
    // until then.
    Wake();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    pending_.clear();
    changed_.notify_all();
}

bool Device::serving() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_.joinable() && !stop_;
}

void Device::inject(const Bytes& bytes)
{
    if (bytes.empty())
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The default shape means no delay and no split, whatever setReplyShape() says. lastDue_
        // still puts the bytes behind answers queued earlier.
        Schedule(bytes, ReplyShape{}, Clock::now());
    }
    Wake();
}

// Must be called without mutex_, which it locks to copy the descriptor. Before start() and after
// stop() the descriptor is -1 and nothing is written.
void Device::Wake()
{
    int fd;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fd = wake_[1];
    }
    if (fd >= 0)
    {
        char c = 1;
        // The result may be ignored: if the non-blocking pipe is full, it is already readable and
        // poll() wakes anyway.
        [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
    }
}

// Called with mutex_ held.
void Device::Schedule(Bytes answer, const ReplyShape& shape, Clock::time_point now)
{
    if (answer.empty())
        return;
    // Taking the later of the two times keeps pending_ sorted by due time, so Run() need look at
    // the front alone. An answer with a shorter delay cannot overtake an earlier one.
    auto due = std::max(now + shape.delay, lastDue_);
    // With delay 20 ms, splitAt 10, splitGap 30 ms and a 64-byte answer, 10 bytes are due at +20
    // ms and 54 at +50 ms. A splitAt of 0, or of 64 and more, sends it whole.
    if (shape.splitAt > 0 && shape.splitAt < answer.size())
    {
        Bytes rest(answer.begin() + static_cast<std::ptrdiff_t>(shape.splitAt), answer.end());
        answer.resize(shape.splitAt);
        pending_.push_back({due, std::move(answer), {}});
        due += shape.splitGap;
        // The gap runs from the moment the first piece is really written:
        // a first write that runs late moves the second piece with it.
        pending_.push_back({due, std::move(rest), shape.splitGap});
    }
    else
    {
        pending_.push_back({due, std::move(answer), {}});
    }
    lastDue_ = due;
}

void Device::Handle(const Bytes& request, Clock::time_point now)
{
    // The callbacks are copied under the lock and called without it, so they can use the Device's
    // own methods without deadlocking on mutex_.
    Interceptor interceptor;
    Handler raw;
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.received.push_back({now, request});
        interceptor = interceptor_;
        observer = observer_;
        changed_.notify_all();
    }
    if (observer)
        observer(Record{now, request}, false);

    std::optional<Bytes> answer;
    if (interceptor)
        answer = interceptor(request);

    std::unique_lock<std::mutex> lock(mutex_);
    // An interceptor's value, even an empty one, skips the built-in handling. foreign_ switches
    // off the built-in answers and the raw handler, not the interceptor.
    if (!answer && !foreign_)
    {
        switch (classify(request))
        {
        case RequestKind::Identity:
            answer = identityAnswer(fault_, identity_);
            break;
        case RequestKind::Reading:
            answer = reading_;
            break;
        case RequestKind::Setting:
        case RequestKind::DeviceControl:
            break;
        case RequestKind::Raw:
            raw = raw_;
            // The raw handler is user code and runs unlocked like the other callbacks. The lock is
            // taken again because stop_, shape_ and pending_ are read below.
            lock.unlock();
            if (raw)
                answer = raw(request);
            lock.lock();
            break;
        }
    }
    // The delay counts from when the request was read, not from here: with a delay of 50 ms and a
    // handler that takes 20 ms, the answer is due 30 ms from now.
    if (answer && !answer->empty() && !stop_)
        Schedule(std::move(*answer), shape_, now);
}

void Device::Run(int fd, int wakeFd)
{
    Clock::time_point hangupUntil{};
    std::uint8_t buf[4096];
    for (;;)
    {
        bool reading;
        // The maximum time stands for "nothing queued" and is checked before MillisUntil(), since
        // such a wait would not fit in an int.
        Clock::time_point nextDue = Clock::time_point::max();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            reading = reading_enabled_;
            if (!pending_.empty())
                nextDue = pending_.front().due;
        }
        auto now = Clock::now();

        // Write every answer that is due.
        while (nextDue <= now)
        {
            Pending item;
            Observer observer;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // stop_ is checked before each piece, so a stop during a run of due answers drops
                // the rest.
                if (pending_.empty() || stop_)
                    break;
                item = std::move(pending_.front());
                pending_.erase(pending_.begin());
                nextDue = pending_.empty() ? Clock::time_point::max() : pending_.front().due;
            }
            // The record goes in before the write, so whoever reads the
            // bytes on the other side finds them already recorded.
            std::size_t index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const auto written = Clock::now();
                index = log_.sent.size();
                log_.sent.push_back({written, item.data});
                changed_.notify_all();
                // A second piece directly follows its first, as both were queued under one lock.
                // If the first was due at 100 ms, is written at 120 ms and the gap is 30 ms, the
                // second moves from 130 to 150 ms.
                if (!pending_.empty() && pending_.front().gapAfterPrevious.count() > 0)
                {
                    Pending& next = pending_.front();
                    next.due = std::max(next.due, written + next.gapAfterPrevious);
                    // Answers scheduled later must queue behind the moved piece, so lastDue_ moves
                    // along.
                    lastDue_ = std::max(lastDue_, next.due);
                    nextDue = next.due;
                }
            }
            std::size_t n = WriteAll(fd, item.data);
            Record rec;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Cuts the record down to the bytes really written. The index is checked because
                // clearLog() may have emptied the log during the write; the observer then gets an
                // empty record.
                if (n < item.data.size() && index < log_.sent.size())
                    log_.sent[index].data.resize(n);
                rec = index < log_.sent.size() ? log_.sent[index] : Record{};
                observer = observer_;
            }
            if (observer)
                observer(rec, true);
            now = Clock::now();
        }

        // A closed other side makes poll() return at once with a hang-up each time. Leaving the
        // descriptor out until hangupUntil avoids a busy loop.
        bool watchFd = reading && now >= hangupUntil;
        int timeout = -1;
        if (nextDue != Clock::time_point::max())
            timeout = MillisUntil(nextDue, now);
        if (reading && !watchFd)
        {
            int t = MillisUntil(hangupUntil, now);
            timeout = timeout < 0 ? t : std::min(timeout, t);
        }
        // poll() ignores a negative descriptor and reports no events for it, so -1 masks the input
        // while the wake pipe stays watched.
        pollfd p[2] = {{wakeFd, POLLIN, 0}, {watchFd ? fd : -1, POLLIN, 0}};
        int r = ::poll(p, 2, timeout);
        if (r < 0)
            continue;
        if (p[0].revents & POLLIN)
        {
            char drain[64];
            while (::read(wakeFd, drain, sizeof drain) > 0)
            {
            }
        }
        if (!watchFd || p[1].revents == 0)
            continue;
        if (p[1].revents & POLLNVAL)
            return; // the descriptor was closed under us
        // Input is looked at before hang-up, so bytes still buffered when the other side closes
        // are read first.
        if (p[1].revents & POLLIN)
        {
            // setReading(false) may have come while poll() was waiting: the
            // flag is looked at again, and held, for the read itself, so no
            // byte written after setReading(false) has returned is taken.
            ssize_t n;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!reading_enabled_ || stop_)
                    continue;
                n = ::read(fd, buf, sizeof buf);
            }
            if (n > 0)
            {
                // A setting frame gets no answer, so the library writes the
                // next request right after it and both may come in one read:
                // each setting frame at the front is a request of its own.
                const auto now = Clock::now();
                const std::uint8_t* at = buf;
                auto left = static_cast<std::size_t>(n);
                // The comparison is strict, so at least one byte is left for the Handle() call
                // below. 21 bytes made of two setting frames and an identity request give chunks
                // of 8, 8 and 5; a lone 8-byte frame skips the loop.
                while (left > kSettingFrameSize && at[0] == 0x00)
                {
                    Handle(Bytes(at, at + kSettingFrameSize), now);
                    at += kSettingFrameSize;
                    left -= kSettingFrameSize;
                }
                Handle(Bytes(at, at + left), now);
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
        }
        // Hang-up, EOF or EIO: the other side is not open (a pty slave that
        // nobody holds).  Look again shortly.
        hangupUntil = Clock::now() + kHangupRetry;
    }
}

Log Device::log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
}

void Device::clearLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Queued answers are not touched; they appear in the new log when they are written.
    log_ = Log{};
}

std::size_t Device::receivedBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.receivedBytes();
}

std::size_t Device::sentBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.sentBytes();
}

std::vector<Record> Device::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.received;
}

std::vector<Record> Device::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return log_.sent;
}

std::vector<Bytes> Device::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& r : log_.received)
        out.push_back(r.data);
    return out;
}

std::size_t Device::requestCount(RequestKind kind) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Kinds are worked out from the recorded bytes on each call, so requests answered by an
    // interceptor or ignored as foreign count too.
    return static_cast<std::size_t>(std::count_if(log_.received.begin(), log_.received.end(),
                                                  [kind](const Record& r)
                                                  { return classify(r.data) == kind; }));
}

bool Device::waitFor(const std::function<bool(const Log&)>& pred,
                     std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is tested before waiting, so a condition already met returns true at once,
    // even with a zero timeout. After that it is tested again when the log grows or the device
    // stops, and once more at the time-out.
    return changed_.wait_for(lock, timeout, [&] { return pred(log_); });
}

bool Device::waitForReceived(std::size_t nBytes, std::chrono::milliseconds timeout) const
{
    return waitFor([nBytes](const Log& l) { return l.receivedBytes() >= nBytes; }, timeout);
}

bool Device::waitForSent(std::size_t nBytes, std::chrono::milliseconds timeout) const
{
    return waitFor([nBytes](const Log& l) { return l.sentBytes() >= nBytes; }, timeout);
}

} // namespace zelpvdev
