#pragma once
// The chunks of a file answer, bounded by their own buffer and by the budget the service's
// answers share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "serving/byte_budget.hpp"
#include "serving/request_limits.hpp"

namespace orva {

// The chunks of a file answer. A producer thread appends chunks and marks the end; the server's
// thread takes them in order. Shared, because a producer may outlive the request's scope.
// The bytes appended but not yet written to the client are bounded twice: by the answer's own
// small buffer, so a producer waits for its client to catch up, and by a budget that the answers
// of the whole service share, so that clients that do not read hold no more than it together.
class FileAnswer {
    struct State;

public:
    static constexpr std::size_t kMaxUnsentBytes = kFileAnswerUnsentBytes;
    // A consumer that takes nothing for this long while a producer waits has gone.
    static constexpr std::chrono::minutes kConsumerStallLimit = kFileClientStallLimit;

    // A chunk handed to the consumer. Its bytes keep their room in the answer's buffer and in the
    // shared budget until the consumer drops it, after writing it.
    class Chunk {
    public:
        Chunk() = default;
        ~Chunk();
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;

        std::string bytes;

    private:
        friend class FileAnswer;
        std::shared_ptr<State> state_;
        std::size_t counted_ = 0;
        ByteBudget::Lease shared_;
    };

    explicit FileAnswer(std::size_t maxUnsentBytes = kMaxUnsentBytes,
                        std::chrono::milliseconds consumerStallLimit = kConsumerStallLimit,
                        std::shared_ptr<ByteBudget> shared = nullptr);
    ~FileAnswer();
    FileAnswer(const FileAnswer&) = delete;
    FileAnswer& operator=(const FileAnswer&) = delete;

    // The budget of unsent answer bytes this answer counts against besides its own buffer, the
    // holder it counts as there (its client's address), and how long its client may take nothing
    // while a producer waits; set before the first append.
    void shareBudget(std::shared_ptr<ByteBudget> shared,
                     std::chrono::milliseconds consumerStallLimit = kConsumerStallLimit, std::string holder = {});

    // Waits while the chunk finds no room. False when the answer was abandoned: the chunk is
    // dropped and the producer should stop.
    bool append(std::string chunk);
    // The same for bytes that become the chunk only once there is room for them, so a waiting
    // producer holds them once.
    bool appendCopy(std::span<const std::uint8_t> bytes);
    // The chunks appended so far, taken or not.
    std::size_t size() const;
    // A copy of chunk `index` (empty once taken or released); the caller has seen size() > index.
    std::string chunk(std::size_t index) const;
    // Frees chunks before `index` that the consumer has already sent.
    void releaseBefore(std::size_t index);
    // Chunk `index` handed over to the consumer, which takes the chunks in order; the chunks
    // before it count as sent. The caller has seen size() > index.
    std::shared_ptr<Chunk> take(std::size_t index);

    // The producer stopped appending: after its last chunk, or after a failure (setFailed first).
    void setReady();
    bool isReady() const;
    // The transfer stopped short: the chunks so far are not the whole file.
    void setFailed();
    bool failed() const;
    // Failed and ready at once: the answer ends short.
    void fail();

    // Nobody will take further chunks (the client left): waiting producers return, later appends
    // are dropped, the chunks held are freed.
    void abandon();
    bool abandoned() const;
    // Appended or taken, and not yet dropped by the consumer.
    std::size_t unsentBytes() const;

    // The whole file's length in bytes, when the producer knows it before the first chunk.
    void setExpectedSize(std::uint64_t bytes);
    std::optional<std::uint64_t> expectedSize() const;

    // The producer is at work though it has nothing to add yet (an archive entry being deflated, a
    // recording the meter still records): a server waiting for chunks does not take the answer
    // for stalled.
    void markProgress();
    // The last append or progress mark.
    std::chrono::steady_clock::time_point lastProgress() const;

    // Since when the producer waits for room in the shared budget; none while it does not.
    std::optional<std::chrono::steady_clock::time_point> waitingForRoomSince() const;
    // Whether another answer waits for room that this one's holder holds in the shared budget.
    bool holdsAwaitedRoom() const;

    // Called (on the producer's thread, without the lock held) after each append and at the end,
    // so a server can wake its stream instead of waiting out its poll interval.
    void setNotifier(std::function<void()> notifier);

private:
    std::shared_ptr<Chunk> waitForRoom(std::size_t bytes);
    std::optional<ByteBudget::Lease> waitForSharedRoom(std::size_t bytes);
    bool place(std::shared_ptr<Chunk> chunk);
    void notify();

    const std::size_t maxUnsent_;
    std::chrono::milliseconds stallLimit_;
    std::shared_ptr<ByteBudget> shared_;
    std::string holder_;
    std::shared_ptr<State> state_;
};

}  // namespace orva
