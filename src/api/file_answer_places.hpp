#pragma once
// The file answers a server streams at once, in all and per client address. Each holds its
// connection's place until its client has read it, so together they stay well below the places
// of the connection table, and requests that touch no file always find one. When all are taken,
// a client holding fewer answers than another address still gets one: that address's answer that
// has been left unread longest gives way, so clients that never read cannot keep others out.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace orva {

class FileAnswerPlaces : public std::enable_shared_from_this<FileAnswerPlaces> {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    struct Limits {
        std::size_t total = 96;
        std::size_t perClient = 8;
        // An answer gives way only once its client has taken nothing for this long: a client that
        // reads is never cut for another, a slow one only after the ones that do not read.
        std::chrono::milliseconds unreadGrace{2000};
    };

    // A file answer's place; given back when it goes.
    class Place {
    public:
        Place() = default;
        Place(Place&& other) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        ~Place();
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        explicit operator bool() const { return owner_ != nullptr; }

        // Since when a write of the answer waits for its client to take it; none while the client
        // keeps up (or nothing is being sent).
        void unreadSince(std::optional<TimePoint> since);

    private:
        friend class FileAnswerPlaces;
        Place(std::shared_ptr<FileAnswerPlaces> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
        void giveBack();
        std::shared_ptr<FileAnswerPlaces> owner_;
        std::uint64_t id_ = 0;
    };

    struct Taken {
        std::optional<Place> place;  // none: every place of the client, or of all, is taken
        // True once while the client stays at its bound (or all are taken and none may give way):
        // log it then, not per refused answer.
        bool reportRefusal = false;
        // Ends the answer that gave its place up (run it outside any lock); empty when none had to.
        std::function<void()> evict;
        std::string evictedClient;
        std::chrono::milliseconds evictedUnreadFor{0};
        // True for the first answer that gives way while all places stay taken: warn of it then.
        bool reportEviction = false;
    };

    static std::shared_ptr<FileAnswerPlaces> create(Limits limits, Clock clock = {});

    // A place for an answer to `client`; `close` ends that answer from any thread should it have
    // to give its place up later.
    Taken take(const std::string& client, std::function<void()> close);
    std::size_t inUse() const;
    std::size_t heldBy(const std::string& client) const;
    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        std::string client;
        std::function<void()> close;
        std::optional<TimePoint> unreadSince;
    };

    FileAnswerPlaces(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {}
    std::unordered_map<std::uint64_t, Entry>::iterator victimLocked(std::size_t heldByTaker);
    void eraseLocked(std::unordered_map<std::uint64_t, Entry>::iterator it);
    void giveBack(std::uint64_t id);
    void setUnread(std::uint64_t id, std::optional<TimePoint> since);

    const Limits limits_;
    const Clock clock_;
    mutable std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::map<std::string, std::size_t> perClient_;
    std::map<std::string, bool> refusalReported_;
    bool fullReported_ = false;
    bool evictionReported_ = false;
};

}  // namespace orva
