#pragma once
// One bound on the bytes that many holders take at once (request bodies and messages a server
// holds, unsent answer bytes, the disk room of archives), whatever the number of holders: a holder
// takes its bytes before it uses them and gives them back when it is done. Requests that do not
// fit wait; whenever bytes come back, the waiting ones that fit are served in the order they came,
// so a small request never waits behind a large one; or, in arrival order, each only after every
// request before it, so a large one is not passed for ever. Holders may be named (a client's
// address): then one name holds at most its share of the bound at once, and the others keep the
// rest.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

namespace orva {

class ByteBudget : public std::enable_shared_from_this<ByteBudget> {
public:
    // The bytes a holder took; given back when the lease goes.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        std::size_t bytes() const { return bytes_; }
        explicit operator bool() const { return owner_ != nullptr; }
        // Takes over `more`, a lease of the same budget and holder: one lease for bytes taken in
        // steps.
        void absorb(Lease&& more);
        // Gives back what it holds beyond `bytes`.
        void shrinkTo(std::size_t bytes);

    private:
        friend class ByteBudget;
        Lease(std::shared_ptr<ByteBudget> owner, std::size_t bytes, std::string holder)
            : owner_(std::move(owner)), bytes_(bytes), holder_(std::move(holder)) {}
        std::shared_ptr<ByteBudget> owner_;
        std::size_t bytes_ = 0;
        std::string holder_;
    };

    // Called with the lease once the bytes are free: at once on the caller's thread, or later on
    // the thread that gave bytes back. It must not block.
    using Granted = std::function<void(Lease)>;
    class Wait;  // a queued request; cancel() it to leave the queue

    enum class Order { fitting, arrival };

    static std::shared_ptr<ByteBudget> create(std::size_t capacity, Order order = Order::fitting);

    // From now on a named holder holds at most `bytes` at once (0: no share, the default). A
    // holder that holds nothing may take more, up to the capacity, as a request larger than the
    // budget takes all of it.
    void shareByHolder(std::size_t bytes);

    // The bytes at once, or none when they do not fit now. `holder` names who takes them; an
    // empty name has no share of its own. Bytes that `grow` a lease of the holder's (a body whose
    // room is taken as it comes) are held to the capacity alone: the share bounds what a holder
    // starts while it holds others, not how far one of its requests grows.
    std::optional<Lease> tryAcquire(std::size_t bytes, const std::string& holder = {}, bool grow = false);
    // The bytes at once or once they fit. A request larger than the whole budget takes all of it.
    // Returns the queued request, or null when `granted` already ran.
    std::shared_ptr<Wait> acquire(std::size_t bytes, Granted granted, const std::string& holder = {},
                                  bool grow = false);
    // Leaves the queue and drops the callback; false when the lease was already granted (the
    // callback ran or runs).
    bool cancel(const std::shared_ptr<Wait>& wait);
    // Blocks the calling thread until the bytes are granted; none when `stop` is requested or
    // `giveUp` (asked every `recheck`) says so first.
    std::optional<Lease> acquireWaiting(std::size_t bytes, std::stop_token stop,
                                        const std::function<bool()>& giveUp = {},
                                        std::chrono::milliseconds recheck = std::chrono::milliseconds(500));

    // `drained` runs (outside the lock, on the thread that gave the last bytes back) whenever the
    // bytes in use fall to none after at least `busy` of them were in use at once since it last ran.
    void whenDrained(std::size_t busy, std::function<void()> drained);

    std::size_t capacity() const { return capacity_; }
    std::size_t inUse() const;
    std::size_t inUseBy(const std::string& holder) const;
    std::size_t waiting() const;
    // The queued requests that bytes given back by `holder` would serve: those of the holder
    // itself, and those of others that wait for the whole budget, not for their own share.
    std::size_t awaitingFrom(const std::string& holder) const;

private:
    ByteBudget(std::size_t capacity, Order order) : capacity_(capacity), order_(order) {}
    std::size_t clamp(std::size_t bytes) const { return bytes < capacity_ ? bytes : capacity_; }
    bool fitsTotalLocked(std::size_t bytes) const { return inUse_ + bytes <= capacity_; }
    bool fitsShareLocked(std::size_t bytes, const std::string& holder, bool grow = false) const;
    void takeLocked(std::size_t bytes, const std::string& holder);
    void release(std::size_t bytes, const std::string& holder);
    void takeGrantableLocked(std::vector<std::shared_ptr<Wait>>& grant);
    void deliver(std::vector<std::shared_ptr<Wait>>& grant);

    const std::size_t capacity_;
    const Order order_;
    mutable std::mutex mutex_;
    std::size_t inUse_ = 0;
    std::size_t share_ = 0;
    std::unordered_map<std::string, std::size_t> held_;  // by named holders, while they hold any
    std::deque<std::shared_ptr<Wait>> queue_;
    std::size_t peak_ = 0;  // the most in use at once since `drained_` last ran
    std::size_t busy_ = 0;
    std::function<void()> drained_;
};

class ByteBudget::Wait {
private:
    friend class ByteBudget;
    std::size_t bytes = 0;
    std::string holder;
    bool grow = false;
    Granted granted;
    bool done = false;  // granted or cancelled; under the budget's lock
};

}  // namespace orva
