/*
 * Hands out a bounded number of places, in all and per client, and lets a full table move one from
 * a client holding more to a client holding fewer. take() picks the victim under the mutex but
 * leaves its close function for the caller to run after the lock. The Place returned keeps the
 * table alive and gives its entry back when destroyed, which does nothing if the entry was evicted
 * before.
 */
#include "api/file_answer_places.hpp"

#include <algorithm>

namespace orva {

// The place held so far goes back first; a member-wise move would only drop its owner and leave
// the entry in the table.
FileAnswerPlaces::Place& FileAnswerPlaces::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        giveBack();
        owner_ = std::move(other.owner_);
        id_ = other.id_;
    }
    return *this;
}

FileAnswerPlaces::Place::~Place() { giveBack(); }

void FileAnswerPlaces::Place::giveBack() {
    if (!owner_) return;
    owner_->giveBack(id_);
    owner_.reset();
}

void FileAnswerPlaces::Place::unreadSince(std::optional<TimePoint> since) {
    if (owner_) owner_->setUnread(id_, since);
}

std::shared_ptr<FileAnswerPlaces> FileAnswerPlaces::create(Limits limits, Clock clock) {
    // The total is fixed first because clamp needs a lower bound not above the upper: a total of 0
    // becomes 1, and 8 per client under a total of 4 becomes 4.
    limits.total = std::max<std::size_t>(limits.total, 1);
    limits.perClient = std::clamp<std::size_t>(limits.perClient, 1, limits.total);
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    return std::shared_ptr<FileAnswerPlaces>(new FileAnswerPlaces(limits, std::move(clock)));
}

FileAnswerPlaces::Taken FileAnswerPlaces::take(const std::string& client, std::function<void()> close) {
    Taken taken;
    std::lock_guard lock(mutex_);
    const auto held = perClient_.find(client);
    const std::size_t count = held == perClient_.end() ? 0 : held->second;
    if (count >= limits_.perClient) {
        // A client not refused before gets a new false entry, so its first refusal is reported and
        // later ones are not, until eraseLocked() removes the entry.
        bool& reported = refusalReported_[client];
        taken.reportRefusal = !reported;
        reported = true;
        return taken;
    }
    if (entries_.size() >= limits_.total) {
        const auto victim = victimLocked(count);
        if (victim == entries_.end()) {
            taken.reportRefusal = !fullReported_;
            fullReported_ = true;
            return taken;
        }
        taken.reportEviction = !evictionReported_;
        evictionReported_ = true;
        taken.evict = std::move(victim->second.close);
        taken.evictedClient = victim->second.client;
        taken.evictedUnreadFor =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_() - *victim->second.unreadSince);
        eraseLocked(victim);
    }
    // Ids are not reused, so the late give-back of an evicted place cannot remove a newer entry.
    const auto id = nextId_++;
    entries_.emplace(id, Entry{client, std::move(close), std::nullopt});
    ++perClient_[client];
    taken.place = Place(shared_from_this(), id);
    return taken;
}

// The answer left unread longest of the address holding most, among the addresses that hold more
// than the taker: giving way never leaves an address with fewer than the taker gets.
std::unordered_map<std::uint64_t, FileAnswerPlaces::Entry>::iterator FileAnswerPlaces::victimLocked(
    std::size_t heldByTaker) {
    // Say the grace is 2 s and the taker holds 1. Of two addresses holding 4 each, with answers
    // unread for 3 s and 9 s, the 9 s answer is chosen; one unread for 1 s is passed over.
    const auto now = clock_();
    auto victim = entries_.end();
    std::size_t victimHeld = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        const auto& since = it->second.unreadSince;
        if (!since || now - *since < limits_.unreadGrace) continue;
        const auto count = perClient_.find(it->second.client);
        const std::size_t held = count == perClient_.end() ? 0 : count->second;
        if (held <= heldByTaker) continue;
        if (victim == entries_.end() || held > victimHeld ||
            (held == victimHeld && *since < *victim->second.unreadSince)) {
            victim = it;
            victimHeld = held;
        }
    }
    return victim;
}

void FileAnswerPlaces::eraseLocked(std::unordered_map<std::uint64_t, Entry>::iterator it) {
    // Refers into the entry, which is why the entry is erased last.
    const std::string& client = it->second.client;
    if (auto count = perClient_.find(client); count != perClient_.end()) {
        if (--count->second == 0) perClient_.erase(count);
    }
    refusalReported_.erase(client);
    entries_.erase(it);
}

void FileAnswerPlaces::giveBack(std::uint64_t id) {
    std::function<void()> close;  // what it holds goes outside the lock
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(id);
    if (it == entries_.end()) return;  // it gave its place to another already
    close = std::move(it->second.close);
    eraseLocked(it);
    // Cleared here and not on eviction: an evicted answer's place is filled again at once, so the
    // table stays full and the same condition is not reported twice.
    fullReported_ = false;
    evictionReported_ = false;
}

void FileAnswerPlaces::setUnread(std::uint64_t id, std::optional<TimePoint> since) {
    std::lock_guard lock(mutex_);
    if (const auto it = entries_.find(id); it != entries_.end()) it->second.unreadSince = since;
}

std::size_t FileAnswerPlaces::inUse() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t FileAnswerPlaces::heldBy(const std::string& client) const {
    std::lock_guard lock(mutex_);
    const auto it = perClient_.find(client);
    return it == perClient_.end() ? 0 : it->second;
}

}  // namespace orva
