/*
 * Passes a file's chunks from a producer thread to the thread that sends them, and makes the
 * producer wait until each chunk has room. An append reserves bytes in the answer's own buffer,
 * then in the shared budget if one is set, and only then queues the chunk and calls the notifier.
 * The sender takes chunks in order; destroying a taken one gives its room back and wakes the
 * producer. Both sides meet in one State behind one mutex, which chunks co-own so that they may
 * outlive the answer.
 */
#include "api/file_answer.hpp"

#include <condition_variable>
#include <deque>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/logger.hpp"

namespace orva {

struct FileAnswer::State {
    mutable std::mutex mutex;
    // Serves the waits for the answer's own buffer and for the shared budget alike, so a waiter
    // must test its condition again after each wake-up.
    std::condition_variable room;
    std::deque<std::shared_ptr<Chunk>> chunks;  // appended and not yet taken or released
    std::size_t first = 0;                      // the position of chunks.front()
    std::size_t unsent = 0;                     // the bytes of live chunks, and of room being waited for
    std::uint64_t releases = 0;                 // counts every chunk that gave its room back
    std::optional<ByteBudget::Lease> granted;   // shared room that came while its producer waited
    std::optional<std::chrono::steady_clock::time_point> roomWaitSince;  // the producer waits for shared room
    bool ready = false;
    bool failed = false;
    bool abandoned = false;
    std::optional<std::uint64_t> expectedSize;
    std::function<void()> notifier;
    std::chrono::steady_clock::time_point progress = std::chrono::steady_clock::now();
};

namespace {

// What a lock held over a FileAnswer must not drop: a chunk or a lease gives room back, which may
// wake the producer of another answer under that answer's lock.
struct Dropped {
    // ~Chunk locks its answer's mutex, which is not recursive. A Dropped is therefore declared
    // before the lock guard: locals die in reverse order, so the lock is gone before the chunks
    // are.
    std::vector<std::shared_ptr<FileAnswer::Chunk>> chunks;
    std::optional<ByteBudget::Lease> lease;
};

}  // namespace

// The lease is a member, destroyed after this body, so the shared room goes back once the mutex is
// free.
FileAnswer::Chunk::~Chunk() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->unsent -= counted_;
        ++state_->releases;
    }
    state_->room.notify_all();
}

FileAnswer::FileAnswer(std::size_t maxUnsentBytes, std::chrono::milliseconds consumerStallLimit,
                       std::shared_ptr<ByteBudget> shared)
    : maxUnsent_(maxUnsentBytes),
      stallLimit_(consumerStallLimit),
      shared_(std::move(shared)),
      state_(std::make_shared<State>()) {}

// Queued chunks own the State that owns their queue. Emptying the queue breaks this cycle, without
// which neither would be freed. Chunks the consumer still holds keep the State alive until they
// go.
FileAnswer::~FileAnswer() {
    Dropped dropped;
    std::lock_guard lock(state_->mutex);
    dropped.chunks.assign(std::make_move_iterator(state_->chunks.begin()),
                          std::make_move_iterator(state_->chunks.end()));
    state_->chunks.clear();
    dropped.lease = std::move(state_->granted);
    state_->granted.reset();
}

void FileAnswer::shareBudget(std::shared_ptr<ByteBudget> shared, std::chrono::milliseconds consumerStallLimit,
                             std::string holder) {
    shared_ = std::move(shared);
    stallLimit_ = consumerStallLimit;
    holder_ = std::move(holder);
}

// Returns an empty chunk that is already counted, so dropping it on any path gives the room back;
// null means the answer is abandoned. One producer at a time, since State has a single slot for a
// granted lease.
std::shared_ptr<FileAnswer::Chunk> FileAnswer::waitForRoom(std::size_t bytes) {
    std::shared_ptr<Chunk> room;
    {
        std::unique_lock lock(state_->mutex);
        auto& s = *state_;
        // An empty buffer takes a chunk of any size, or one above the bound would never fit. With
        // a bound of 100 and 60 unsent, 50 bytes wait until unsent is at most 50.
        const auto fits = [&] { return s.abandoned || s.unsent == 0 || s.unsent + bytes <= maxUnsent_; };
        bool stalled = false;
        while (!fits() && !stalled) {
            // Each release restarts the stall limit, even one that frees too little, so a slow
            // client is kept and one that releases nothing is given up.
            const auto seen = s.releases;
            stalled = !s.room.wait_for(lock, stallLimit_, [&] { return fits() || s.releases != seen; });
        }
        if (stalled) {
            logger().error("File answer not read for", stallLimit_.count() / 1000, "s; giving it up");
        } else if (!s.abandoned) {
            s.unsent += bytes;
            room = std::make_shared<Chunk>();
            room->state_ = state_;
            room->counted_ = bytes;
        }
    }
    if (!room) {
        abandon();
        return nullptr;
    }
    if (!shared_) return room;
    auto lease = waitForSharedRoom(bytes);
    if (!lease) return nullptr;  // the room in the answer's buffer goes back with `room`
    room->shared_ = std::move(*lease);
    return room;
}

// Room in the shared budget comes as other answers are written. While this answer's own client has
// taken everything, waiting is not its fault and has no limit; while it holds bytes it does not
// take, the stall limit applies as for the answer's own buffer.
std::optional<ByteBudget::Lease> FileAnswer::waitForSharedRoom(std::size_t bytes) {
    // Weak, so that a request pending in the budget does not keep the state alive.
    std::weak_ptr<State> weak = state_;
    auto wait = shared_->acquire(
        bytes,
        [weak](ByteBudget::Lease lease) {
            const auto state = weak.lock();
            if (!state) return;
            Dropped dropped;
            {
                std::lock_guard lock(state->mutex);
                if (state->abandoned) {
                    dropped.lease = std::move(lease);
                } else {
                    state->granted = std::move(lease);
                }
            }
            state->room.notify_all();
        },
        holder_);
    std::optional<ByteBudget::Lease> lease;
    bool stalled = false;
    {
        std::unique_lock lock(state_->mutex);
        auto& s = *state_;
        // The grant can arrive before this lock is taken; then no wait is recorded.
        if (!s.granted) s.roomWaitSince = std::chrono::steady_clock::now();
        while (!s.granted && !s.abandoned && !stalled) {
            const auto seen = s.releases;
            const auto moved = [&] { return s.granted || s.abandoned || s.releases != seen; };
            // `unsent` already includes this chunk's own bytes, so only a larger value means
            // earlier ones are still held. With 40 wanted and 100 unsent, 60 are outstanding and
            // the limit applies; at 40 the wait is open-ended. The release that reaches 40 ends
            // the timed wait, and the loop chooses again.
            if (s.unsent > bytes) {
                stalled = !s.room.wait_for(lock, stallLimit_, moved);
            } else {
                s.room.wait(lock, moved);
            }
        }
        s.roomWaitSince.reset();
        if (s.granted && !s.abandoned && !stalled) {
            lease = std::move(s.granted);
            s.granted.reset();
        }
    }
    if (lease) return lease;
    if (stalled) logger().error("File answer not read for", stallLimit_.count() / 1000, "s; giving it up");
    // A grant may still slip in before the cancel: abandoning afterwards frees a lease already
    // stored, and the callback drops one that comes later.
    shared_->cancel(wait);
    abandon();
    return std::nullopt;
}

// A chunk that finds the answer abandoned is dropped with the parameter, outside the lock.
bool FileAnswer::place(std::shared_ptr<Chunk> chunk) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->abandoned) return false;
        state_->chunks.push_back(std::move(chunk));
        state_->progress = std::chrono::steady_clock::now();
    }
    notify();
    return true;
}

bool FileAnswer::append(std::string chunk) {
    auto room = waitForRoom(chunk.size());
    if (!room) return false;
    room->bytes = std::move(chunk);
    return place(std::move(room));
}

bool FileAnswer::appendCopy(std::span<const std::uint8_t> bytes) {
    auto room = waitForRoom(bytes.size());
    if (!room) return false;
    room->bytes.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return place(std::move(room));
}

std::size_t FileAnswer::size() const {
    std::lock_guard lock(state_->mutex);
    // Taking chunks does not lower the result: after five appends and two takes, `first` is 2 and
    // three remain, giving 5.
    return state_->first + state_->chunks.size();
}

std::string FileAnswer::chunk(std::size_t index) const {
    std::lock_guard lock(state_->mutex);
    if (index < state_->first) return {};
    return state_->chunks.at(index - state_->first)->bytes;
}

void FileAnswer::releaseBefore(std::size_t index) {
    Dropped dropped;
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    while (s.first < index && !s.chunks.empty()) {
        dropped.chunks.push_back(std::move(s.chunks.front()));
        s.chunks.pop_front();
        ++s.first;
    }
}

// The chunk's bytes stay counted as unsent until the consumer drops it. With 2, 3 and 4 queued,
// take(4) releases 2 and 3, returns 4 and leaves `first` at 5.
std::shared_ptr<FileAnswer::Chunk> FileAnswer::take(std::size_t index) {
    Dropped dropped;
    std::lock_guard lock(state_->mutex);
    auto& s = *state_;
    if (index < s.first) return std::make_shared<Chunk>();  // taken or released before: the chunk is gone
    while (s.first < index && !s.chunks.empty()) {
        dropped.chunks.push_back(std::move(s.chunks.front()));
        s.chunks.pop_front();
        ++s.first;
    }
    if (s.chunks.empty()) throw std::out_of_range("file answer chunk " + std::to_string(index));
    auto chunk = std::move(s.chunks.front());
    s.chunks.pop_front();
    ++s.first;
    return chunk;
}

void FileAnswer::setReady() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ready = true;
    }
    notify();
}

bool FileAnswer::isReady() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready;
}

void FileAnswer::setFailed() {
    std::lock_guard lock(state_->mutex);
    state_->failed = true;
}

bool FileAnswer::failed() const {
    std::lock_guard lock(state_->mutex);
    return state_->failed;
}

void FileAnswer::fail() {
    {
        // Both flags change under one lock, so no reader sees the answer ready but not yet failed.
        std::lock_guard lock(state_->mutex);
        state_->failed = true;
        state_->ready = true;
    }
    notify();
}

void FileAnswer::abandon() {
    Dropped dropped;
    {
        std::lock_guard lock(state_->mutex);
        auto& s = *state_;
        s.abandoned = true;
        // Moving `first` past the freed chunks keeps size() the same and lets a later take() of
        // one return an empty chunk instead of throwing.
        s.first += s.chunks.size();
        dropped.chunks.assign(std::make_move_iterator(s.chunks.begin()), std::make_move_iterator(s.chunks.end()));
        s.chunks.clear();
        dropped.lease = std::move(s.granted);
        s.granted.reset();
    }
    state_->room.notify_all();
}

bool FileAnswer::abandoned() const {
    std::lock_guard lock(state_->mutex);
    return state_->abandoned;
}

// Includes room reserved by a producer that still waits for the shared budget, so it can exceed
// zero with no chunk queued.
std::size_t FileAnswer::unsentBytes() const {
    std::lock_guard lock(state_->mutex);
    return state_->unsent;
}

void FileAnswer::setExpectedSize(std::uint64_t bytes) {
    std::lock_guard lock(state_->mutex);
    state_->expectedSize = bytes;
}

std::optional<std::uint64_t> FileAnswer::expectedSize() const {
    std::lock_guard lock(state_->mutex);
    return state_->expectedSize;
}

void FileAnswer::markProgress() {
    std::lock_guard lock(state_->mutex);
    state_->progress = std::chrono::steady_clock::now();
}

std::chrono::steady_clock::time_point FileAnswer::lastProgress() const {
    std::lock_guard lock(state_->mutex);
    return state_->progress;
}

void FileAnswer::setNotifier(std::function<void()> notifier) {
    std::lock_guard lock(state_->mutex);
    state_->notifier = std::move(notifier);
}

// Calls a copy without the lock, so the notifier may call back into the answer. A copy made before
// setNotifier() replaced it can still run afterwards.
void FileAnswer::notify() {
    std::function<void()> notifier;
    {
        std::lock_guard lock(state_->mutex);
        notifier = state_->notifier;
    }
    if (notifier) notifier();
}

std::optional<std::chrono::steady_clock::time_point> FileAnswer::waitingForRoomSince() const {
    std::lock_guard lock(state_->mutex);
    return state_->roomWaitSince;
}

// If one wait is counted and it is this producer's own, 1 drops to 0 and the result is false; with
// two, one is left and it is true.
bool FileAnswer::holdsAwaitedRoom() const {
    if (!shared_) return false;
    std::size_t awaiting = shared_->awaitingFrom(holder_);
    // The answer's own producer, waiting for room of its own, is no other.
    if (awaiting > 0 && waitingForRoomSince()) --awaiting;
    return awaiting > 0;
}

}  // namespace orva
