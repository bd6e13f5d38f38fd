/*
 * Keeps a server's connections within a cap per address and a total capacity. A connection comes
 * in through admit, restarts its time in a phase with setPhase, and leaves through remove or as
 * the victim of a later admit. The entries, the counts per address and the refusal flags change
 * together under one mutex, which the Locked helpers expect to be held already. An evicted
 * connection's close is only handed back, so the caller runs it after the lock is released.
 */
#include "serving/connection_table.hpp"

#include "serving/client_address.hpp"

namespace orva {

ConnectionTable::ConnectionTable(Limits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

ConnectionTable::Admission ConnectionTable::admit(Id id, const std::string& address, Phase phase,
                                                  std::function<void()> close) {
    Admission admission;
    std::lock_guard lock(mutex_);
    if (limits_.capLoopback || !isLoopbackAddress(address)) {
        auto count = perAddress_.find(address);
        // With a cap of 32, the 32nd connection finds a count of 31 and passes; the 33rd finds 32
        // and is refused. This comes before the capacity check, so an address over its cap evicts
        // nobody.
        if (count != perAddress_.end() && count->second >= capOf(address)) {
            // try_emplace keeps an existing flag, so only the first refusal finds false and is
            // reported.
            auto [reported, inserted] = refusalReported_.try_emplace(address, false);
            admission.reportRefusal = !reported->second;
            reported->second = true;
            return admission;
        }
    }
    if (entries_.size() >= limits_.capacity) {
        auto victim = victimLocked();
        if (victim == entries_.end()) return admission;
        admission.evict = std::move(victim->second.close);
        eraseLocked(victim);
    }
    // The id must be new: overwriting an entry would still raise the count below.
    entries_[id] = Entry{address, phase, clock_(), std::move(close)};
    ++perAddress_[address];
    admission.admitted = true;
    return admission;
}

std::size_t ConnectionTable::capOf(const std::string& address) const {
    return limits_.perOwnHost && isOwnHostAddress(address) ? limits_.perOwnHost : limits_.perAddress;
}

std::unordered_map<ConnectionTable::Id, ConnectionTable::Entry>::iterator ConnectionTable::victimLocked() {
    auto victim = entries_.end();
    const auto now = clock_();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!yieldsLocked(it->second, now)) continue;
        // Phase outweighs age: a handshake 1 s old goes before an idle connection 60 s old.
        if (victim == entries_.end() || it->second.phase < victim->second.phase ||
            (it->second.phase == victim->second.phase && it->second.since < victim->second.since)) {
            victim = it;
        }
    }
    return victim;
}

void ConnectionTable::eraseLocked(std::unordered_map<Id, Entry>::iterator it) {
    const std::string& address = it->second.address;
    std::size_t left = 0;
    if (auto count = perAddress_.find(address); count != perAddress_.end()) {
        left = --count->second;
        if (left == 0) perAddress_.erase(count);
    }
    // Falling below the cap arms the report again, for instance at 31 of 32.
    if (left < capOf(address)) refusalReported_.erase(address);
    // Last, because `address` refers into this entry.
    entries_.erase(it);
}

void ConnectionTable::setPhase(Id id, Phase phase) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    // The connection may have been evicted in the meantime.
    if (it == entries_.end()) return;
    it->second.phase = phase;
    it->second.since = clock_();
}

void ConnectionTable::remove(Id id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it != entries_.end()) eraseLocked(it);
}

std::size_t ConnectionTable::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ConnectionTable::countOf(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = perAddress_.find(address);
    return it == perAddress_.end() ? 0 : it->second;
}

bool ConnectionTable::canTakeMore() const {
    std::lock_guard lock(mutex_);
    if (entries_.size() < limits_.capacity) return true;
    const auto now = clock_();
    for (const auto& [id, entry] : entries_) {
        // Uses the same test as victimLocked, but leaves the address caps to admit.
        if (yieldsLocked(entry, now)) return true;
    }
    return false;
}

}  // namespace orva
