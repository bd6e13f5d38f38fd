#pragma once
// The file answers a server streams at once, in all and per client address. Each holds its
// connection's place until its client has read it, so together they stay well below the places
// of the connection table, and requests that touch no file always find one.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orva {

class FileAnswerPlaces : public std::enable_shared_from_this<FileAnswerPlaces> {
public:
    struct Limits {
        std::size_t total = 96;
        std::size_t perClient = 8;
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

    private:
        friend class FileAnswerPlaces;
        Place(std::shared_ptr<FileAnswerPlaces> owner, std::string client)
            : owner_(std::move(owner)), client_(std::move(client)) {}
        void giveBack();
        std::shared_ptr<FileAnswerPlaces> owner_;
        std::string client_;
    };

    struct Taken {
        std::optional<Place> place;  // none: every place of the client, or of all, is taken
        // True once while the client stays at its bound (or all are taken): log it then, not per
        // refused answer.
        bool reportRefusal = false;
    };

    static std::shared_ptr<FileAnswerPlaces> create(Limits limits);

    Taken take(const std::string& client);
    std::size_t inUse() const;
    const Limits& limits() const { return limits_; }

private:
    explicit FileAnswerPlaces(Limits limits) : limits_(limits) {}
    void giveBack(const std::string& client);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::size_t inUse_ = 0;
    std::map<std::string, std::size_t> perClient_;
    std::map<std::string, bool> refusalReported_;
    bool fullReported_ = false;
};

}  // namespace orva
