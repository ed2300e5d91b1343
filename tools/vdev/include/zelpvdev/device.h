// zelpvdev/device.h - the behaviour of a virtual zelp device, independent of
// where its bytes come from.
//
// A Device serves one terminal descriptor on its own thread: the master side
// of a pty (see port.h), the device side of a USB gadget (/dev/ttyGS0), or
// any other descriptor that reads and writes bytes.  Every chunk that one
// read() returns is taken as one request, except that each setting frame at
// its front is a request of its own (no answer comes between a setting frame
// and the request written after it, so both may arrive in one read):
//
//   12 55 AA 00 00        identity request  -> the identity answer (64 bytes)
//   14                    reading request   -> the reading reply
//   00 xx xx xx xx xx xx xx  setting frame (8 bytes, first byte 0x00) -> no answer
//   43                    device-control byte -> no answer
//   anything else         raw command       -> the raw-command handler's bytes
//
// Every chunk received and every answer written is recorded with its
// steady_clock time.  Incoming bytes are read and recorded as soon as they
// arrive, also while an answer is held back (late answers, split answers), so
// the record shows exactly when each byte reached the device.  Answers go out
// in request order.
//
// All methods are thread-safe.  Configuration changes apply to requests
// received after the change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zelpvdev
{

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Size of the identity block.
constexpr std::size_t kIdentitySize = 64;
// Size of a setting frame (the first byte 0x00).
constexpr std::size_t kSettingFrameSize = 8;

// The identity request the library sends.
Bytes identityRequest();

// A valid identity block: "TAV" at bytes 5..7, bytes 8..15 are
// 05 11 16 00 2A 03 01 02, bytes 0..4 are 01 02 03 04 05 and bytes 16..63
// hold their own index (0x10 .. 0x3F).
Bytes defaultIdentityBlock();

// A valid 27-byte reading reply: 14, fields 01 02 03 04 05, zeros, raw value
// 0x12 0x34 at bytes 25..26.
Bytes defaultReadingReply();

// Ways of answering the identity request.
enum class IdentityFault
{
    None,           // the configured block, unchanged
    Silent,         // no answer at all
    Short63,        // the first 63 bytes of the block
    Long65,         // the block followed by one extra byte 0xEE
    LowerCase,      // "tav" at bytes 5..7
    ShiftedEarly,   // the signature one byte earlier (bytes 4..6), byte 7 = 0x20
    ShiftedLate,    // the signature one byte later (bytes 6..8), byte 5 = 0x20
    WrongSignature, // "TAX" at bytes 5..7
    Garbage,        // 64 bytes of a fixed pseudo-random pattern without the signature
};

const char* toString(IdentityFault fault);

// The answer a device with `block` gives to the identity request under
// `fault` (empty for Silent).  Tests use it to predict the identity block.
Bytes identityAnswer(IdentityFault fault, const Bytes& block);

// How an answer is written: after `delay`, in one write, or in two writes
// (the first `splitAt` bytes, then the rest `splitGap` later) when splitAt is
// between 1 and size-1.
struct ReplyShape
{
    std::chrono::milliseconds delay{0};
    std::size_t splitAt = 0;
    std::chrono::milliseconds splitGap{0};
};

enum class RequestKind
{
    Identity,      // exactly 12 55 AA 00 00
    Reading,       // exactly 14
    Setting,       // 8 bytes, the first 0x00
    DeviceControl, // exactly 43
    Raw,           // anything else
};

const char* toString(RequestKind kind);
RequestKind classify(const Bytes& request);

// One chunk read from the descriptor or one write made to it.
struct Record
{
    Clock::time_point time;
    Bytes data;
};

// Everything the device has seen and done since construction or clearLog().
struct Log
{
    std::vector<Record> received; // one entry per read() (= per request)
    // One entry per write() (a split answer gives two), recorded just before
    // the write, so it is there once the other side can read the bytes.
    std::vector<Record> sent;
    std::size_t receivedBytes() const;
    std::size_t sentBytes() const;
    Bytes receivedConcat() const;
};

// Hex text of bytes: "12 55 AA 00 00".
std::string toHex(const Bytes& bytes);
// Parses hex text; spaces, ':' and '-' between bytes are allowed.
// Returns nullopt on malformed input.
std::optional<Bytes> parseHex(const std::string& text);

class Device
{
  public:
    // Returns the answer to a request, or an empty vector for no answer.
    using Handler = std::function<Bytes(const Bytes& request)>;
    // Sees every request first; a value overrides the built-in handling
    // (an empty vector = no answer), nullopt leaves it to the device.
    using Interceptor = std::function<std::optional<Bytes>(const Bytes& request)>;
    // Called on the device thread for every record (sent = false: received).
    using Observer = std::function<void(const Record& record, bool sent)>;

    Device();
    ~Device(); // stops serving
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // --- configuration -----------------------------------------------------
    void setIdentity(const Bytes& block); // default: defaultIdentityBlock()
    Bytes identity() const;
    void setIdentityFault(IdentityFault fault); // default: None
    IdentityFault identityFault() const;
    void setReadingReply(const Bytes& reply); // default: defaultReadingReply()
    void setRawHandler(Handler handler);      // default: no answer
    void setInterceptor(Interceptor interceptor);
    void setObserver(Observer observer);
    // Shape of every answer (identity, reading, raw). Default: at once, whole.
    void setReplyShape(const ReplyShape& shape);
    ReplyShape replyShape() const;
    // A foreign CDC-ACM device: reads and records everything, never answers.
    void setForeign(bool foreign);
    // false: the device stops reading, so its input fills up and the other
    // side soon has no output room.  true (default): reads again.
    void setReading(bool reading);

    // --- serving -----------------------------------------------------------
    // Serves `fd` on a new thread; the descriptor stays the caller's and is
    // switched to non-blocking.  A descriptor whose other side is closed
    // (pty slave not open, hang-up) is watched until it comes back.
    // Throws std::logic_error when already serving.
    void start(int fd);
    // Stops the thread; answers not yet written are dropped. Idempotent.
    void stop();
    bool serving() const;

    // Writes bytes that no request asked for (stray bytes), after any
    // answers already due.
    void inject(const Bytes& bytes);

    // --- records -----------------------------------------------------------
    Log log() const;
    void clearLog();
    std::size_t receivedBytes() const;
    std::size_t sentBytes() const;
    std::vector<Record> received() const;
    std::vector<Record> sent() const;
    // Requests received, in order (one per chunk read).
    std::vector<Bytes> requests() const;
    std::size_t requestCount(RequestKind kind) const;

    // Wait until at least n bytes have been received / sent in total (since
    // the last clearLog()).  Return false on time-out.
    bool waitForReceived(std::size_t nBytes, std::chrono::milliseconds timeout) const;
    bool waitForSent(std::size_t nBytes, std::chrono::milliseconds timeout) const;
    // Waits until pred(log) is true; pred runs with the device's lock held
    // and must not call the Device.  Returns false on time-out.
    bool waitFor(const std::function<bool(const Log&)>& pred,
                 std::chrono::milliseconds timeout) const;

  private:
    struct Pending
    {
        Clock::time_point due;
        Bytes data;
        // Non-zero for the second piece of a split answer: it is due no
        // sooner than this long after the first piece was written.
        std::chrono::milliseconds gapAfterPrevious{0};
    };
    void Run(int fd, int wakeFd);
    void Handle(const Bytes& request, Clock::time_point now);
    void Schedule(Bytes answer, const ReplyShape& shape, Clock::time_point now);
    void Wake();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Bytes identity_;
    IdentityFault fault_ = IdentityFault::None;
    Bytes reading_;
    Handler raw_;
    Interceptor interceptor_;
    Observer observer_;
    ReplyShape shape_;
    bool foreign_ = false;
    bool reading_enabled_ = true;
    Log log_;
    std::vector<Pending> pending_;
    Clock::time_point lastDue_{};
    std::thread thread_;
    int wake_[2] = {-1, -1};
    bool stop_ = false;
};

} // namespace zelpvdev
