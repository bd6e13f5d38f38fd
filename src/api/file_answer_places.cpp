#include "api/file_answer_places.hpp"

#include <algorithm>

namespace orva {

FileAnswerPlaces::Place& FileAnswerPlaces::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        giveBack();
        owner_ = std::move(other.owner_);
        client_ = std::move(other.client_);
    }
    return *this;
}

FileAnswerPlaces::Place::~Place() { giveBack(); }

void FileAnswerPlaces::Place::giveBack() {
    if (!owner_) return;
    owner_->giveBack(client_);
    owner_.reset();
}

std::shared_ptr<FileAnswerPlaces> FileAnswerPlaces::create(Limits limits) {
    limits.total = std::max<std::size_t>(limits.total, 1);
    limits.perClient = std::clamp<std::size_t>(limits.perClient, 1, limits.total);
    return std::shared_ptr<FileAnswerPlaces>(new FileAnswerPlaces(limits));
}

FileAnswerPlaces::Taken FileAnswerPlaces::take(const std::string& client) {
    Taken taken;
    std::lock_guard lock(mutex_);
    auto& count = perClient_[client];
    const bool full = inUse_ >= limits_.total;
    if (full || count >= limits_.perClient) {
        if (count == 0) perClient_.erase(client);
        bool& reported = full ? fullReported_ : refusalReported_[client];
        taken.reportRefusal = !reported;
        reported = true;
        return taken;
    }
    ++count;
    ++inUse_;
    taken.place = Place(shared_from_this(), client);
    return taken;
}

void FileAnswerPlaces::giveBack(const std::string& client) {
    std::lock_guard lock(mutex_);
    --inUse_;
    fullReported_ = false;
    if (auto it = perClient_.find(client); it != perClient_.end()) {
        if (--it->second == 0) perClient_.erase(it);
    }
    refusalReported_.erase(client);
}

std::size_t FileAnswerPlaces::inUse() const {
    std::lock_guard lock(mutex_);
    return inUse_;
}

}  // namespace orva
