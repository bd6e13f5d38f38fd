#pragma once
// The hand-over between the meters' polling loops and the store's consumer thread: first in,
// first out, any number of producers, one consumer. It is bounded so that a stalled consumer
// costs the oldest pending measurements instead of all the memory there is.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace orva {

template <class T>
class LastValueQueue {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;

    // Told about each dropped item (outside the queue's lock) with the number dropped so far.
    using OnDrop = std::function<void(const T& dropped, std::size_t droppedTotal)>;

    explicit LastValueQueue(std::size_t capacity = kDefaultCapacity, OnDrop onDrop = {})
        : capacity_(capacity == 0 ? 1 : capacity), onDrop_(std::move(onDrop)) {}

    LastValueQueue(const LastValueQueue&) = delete;
    LastValueQueue& operator=(const LastValueQueue&) = delete;

    // Never blocks. When the queue is full the oldest item makes room; returns false then.
    bool put(T item) {
        std::optional<T> dropped;
        std::size_t droppedTotal = 0;
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= capacity_) {
                dropped.emplace(std::move(items_.front()));
                items_.pop_front();
                droppedTotal = ++droppedCount_;
            }
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        if (dropped && onDrop_) onDrop_(*dropped, droppedTotal);
        return !dropped;
    }

    // Waits for an item until `timeout` passes or a stop is requested; empty then.
    template <class Rep, class Period>
    std::optional<T> take(std::stop_token stop, std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty(); })) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        ++taking_;
        return item;
    }

    // Called by the consumer after it has finished with an item from take().
    void done() {
        {
            std::lock_guard lock(mutex_);
            if (taking_ > 0) --taking_;
        }
        idle_.notify_all();
    }

    // True once everything put so far has been taken and finished with.
    template <class Rep, class Period>
    bool waitIdle(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        return idle_.wait_for(lock, timeout, [&] { return items_.empty() && taking_ == 0; });
    }

    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    std::size_t capacity() const { return capacity_; }
    std::size_t droppedCount() const {
        std::lock_guard lock(mutex_);
        return droppedCount_;
    }

private:
    const std::size_t capacity_;
    const OnDrop onDrop_;
    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::condition_variable idle_;
    std::deque<T> items_;
    std::size_t taking_ = 0;
    std::size_t droppedCount_ = 0;
};

}  // namespace orva
