#pragma once
// Login tokens: 64 lower-case hex characters from a cryptographic source, valid 86400 s from
// creation, in memory only. One process-wide table; tests make their own with a clock seam.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orva {

class TokenManager {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::seconds kLifetime{86400};
    // Logins held at once; a new one beyond it ends the oldest, so no client can grow the table
    // without end.
    static constexpr std::size_t kMaxTokens = 512;

    // The process-wide table, made on first use.
    static TokenManager& instance();

    // A table of its own (tests); `clock` measures token age and must not jump.
    explicit TokenManager(Clock clock = {}, std::size_t maxTokens = kMaxTokens);
    TokenManager(const TokenManager&) = delete;
    TokenManager& operator=(const TokenManager&) = delete;

    // A new token, recorded as valid from now; expired tokens leave the table, and the oldest
    // one when the table is full. Throws when the random source fails.
    std::string generate_token();
    // True when known and not older than kLifetime; an expired token is removed when found.
    bool validate_token(std::string_view token);
    // Removes a held token; std::out_of_range when it is not held.
    void remove_token(std::string_view token);

    bool contains(std::string_view token) const;
    // Removes the token if held, in one step; answers whether it was held.
    bool removeIfPresent(std::string_view token);
    // Ends every login.
    void clear();
    std::size_t size() const;

    // Called (without the table's lock, on the thread that removed them) whenever tokens left
    // the table by logout, removal or clear, so holders of sessions can re-check theirs.
    using RevocationListener = std::function<void()>;
    void addRevocationListener(RevocationListener listener);

private:
    // Tokens are held by their SHA-256 digest: lookups then leak nothing about a token's text
    // through timing, and the table holds no usable secret.
    static std::string key(std::string_view token);
    void notifyRevoked();

    Clock clock_;
    std::size_t maxTokens_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> active_tokens_;
    std::mutex listenersMutex_;
    std::vector<RevocationListener> listeners_;
};

}  // namespace orva
