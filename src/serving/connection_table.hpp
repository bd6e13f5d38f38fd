#pragma once
// The connections of one server with the phase each is in, so idle and slow peers can never hold
// every place: a server takes a new connection even when its table is full, by closing the
// connection that has done least (the oldest of the earliest phase), and one address holds only
// so many places (the loopback too, where the server says so).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orva {

class ConnectionTable {
public:
    // In the order a connection passes through them; earlier phases are closed first when a place
    // is needed. Connections that wait for room for their body (through no fault of theirs) and
    // those being served are never closed for another.
    enum class Phase { handshake, idle, head, body, waiting, served };
    using Id = std::uint64_t;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Limits {
        std::size_t capacity = 256;
        std::size_t perAddress = 32;
        // A connection gives way only after this long in its phase: one just accepted has had no
        // chance to send yet, and a burst of new clients must not push each other out.
        std::chrono::milliseconds grace{250};
        // Whether loopback peers have the per-address cap too. The API leaves them uncapped: the
        // web UI relays every browser to it through the loopback.
        bool capLoopback = false;
        // The cap of the addresses the gateway's own programs connect from (isOwnHostAddress), when
        // the loopback is capped; 0: `perAddress`. Other loopback addresses have `perAddress`.
        std::size_t perOwnHost = 0;
    };

    struct Admission {
        bool admitted = false;
        // Closes the connection that gives up its place; empty when none had to.
        std::function<void()> evict;
        // True at most once per address while it stays over its cap: log it then, not per
        // connection.
        bool reportRefusal = false;
    };

    explicit ConnectionTable(Limits limits, Clock clock = {});

    // A new connection from `address` in `phase`. `close` ends it from any thread. A connection
    // over its address's cap is refused; over capacity, the earliest-phase one goes, and when none
    // may go yet the new one is refused.
    Admission admit(Id id, const std::string& address, Phase phase, std::function<void()> close);
    void setPhase(Id id, Phase phase);
    void remove(Id id);

    std::size_t size() const;
    std::size_t countOf(const std::string& address) const;
    // Whether a new connection can be taken now, by a free place or one to close.
    bool canTakeMore() const;
    const Limits& limits() const { return limits_; }

private:
    struct Entry {
        std::string address;
        Phase phase;
        std::chrono::steady_clock::time_point since;
        std::function<void()> close;
    };
    bool yieldsLocked(const Entry& entry, std::chrono::steady_clock::time_point now) const {
        return entry.phase < Phase::waiting && now - entry.since >= limits_.grace;
    }
    std::size_t capOf(const std::string& address) const;
    std::unordered_map<Id, Entry>::iterator victimLocked();
    void eraseLocked(std::unordered_map<Id, Entry>::iterator it);

    const Limits limits_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::unordered_map<Id, Entry> entries_;
    std::map<std::string, std::size_t> perAddress_;
    std::map<std::string, bool> refusalReported_;
};

}  // namespace orva
