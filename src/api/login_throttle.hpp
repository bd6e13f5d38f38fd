#pragma once
// Slows password guessing: after a few wrong passwords from one address, each further attempt
// from it waits first (a delay that doubles, up to a cap) and is then judged as usual, so the
// right password still works. One address has one waiting attempt at a time, and only a few wait
// at all, so waiting attempts never hold every worker. The table of addresses is bounded.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace orva {

class LoginThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;

    struct Options {
        std::size_t freeAttempts = 5;  // wrong passwords before attempts wait
        std::chrono::milliseconds firstDelay{500};
        std::chrono::milliseconds maxDelay{8000};
        // An address that tried nothing for this long starts afresh.
        std::chrono::minutes forgetAfter{15};
        std::size_t maxAddresses = 1024;
        // Attempts waiting at once, over all addresses; one more is refused without a look.
        std::size_t maxWaiting = 2;
    };

    // The process-wide throttle of the login requests.
    static LoginThrottle& instance();

    LoginThrottle();
    explicit LoginThrottle(Options options, Clock clock = {}, Sleep sleep = {});

    // Judges one attempt from `address`: waits when the address has failed often, then runs
    // `check` (true: the password was right). An attempt that may not wait now is refused: false,
    // without running `check`.
    bool attempt(const std::string& address, const std::function<bool()>& check);

    // The wait the next attempt from `address` would get.
    std::chrono::milliseconds delayFor(const std::string& address);
    std::size_t addressCount() const;

private:
    struct Record {
        std::size_t failures = 0;
        std::chrono::steady_clock::time_point last;
        bool waiting = false;
    };
    using Table = std::unordered_map<std::string, Record>;

    std::chrono::milliseconds delayLocked(const Record& record) const;
    Table::iterator freshLocked(const std::string& address, std::chrono::steady_clock::time_point now);
    Record& recordLocked(const std::string& address, std::chrono::steady_clock::time_point now);

    Options options_;
    Clock clock_;
    Sleep sleep_;
    mutable std::mutex mutex_;
    Table table_;
    std::size_t waiting_ = 0;
};

}  // namespace orva
