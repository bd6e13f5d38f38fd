/*
 * Issues, checks and ends login tokens held in a table that maps each token's digest to its
 * creation time. Expired entries go when a new token is made or when they are validated. One mutex
 * guards the table and another the listeners; listeners are called with neither held, so they may
 * call back into the manager.
 */
#include "api/token_manager.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "core/logger.hpp"

namespace orva {

namespace {

std::string toHex(const unsigned char* bytes, std::size_t length) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        // High half first: 0xAF becomes "af", and 32 bytes become 64 characters.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

TokenManager& TokenManager::instance() {
    static TokenManager manager;
    return manager;
}

// A limit of 0 becomes 1: otherwise an empty table would count as full, and generate_token() would
// erase end().
TokenManager::TokenManager(Clock clock, std::size_t maxTokens)
    : clock_(std::move(clock)), maxTokens_(maxTokens == 0 ? 1 : maxTokens) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

std::string TokenManager::key(std::string_view token) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(token.data(), token.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    // The raw 32 digest bytes, not hex; they may include zero bytes, hence the explicit length.
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string TokenManager::generate_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("The random source failed");
    std::string token = toHex(bytes, sizeof bytes);
    const auto k = key(token);
    const auto now = clock_();
    bool displaced = false;
    {
        std::lock_guard lock(mutex_);
        // Tokens that were never shown again would otherwise stay for the life of the process.
        std::erase_if(active_tokens_, [&](const auto& entry) { return now - entry.second > kLifetime; });
        // Runs after the expired entries are gone, so a live login ends only when live ones fill
        // the table. At a limit of 512, the 512 entries drop to 511 and the new one makes 512
        // again.
        if (active_tokens_.size() >= maxTokens_) {
            auto oldest = active_tokens_.begin();
            for (auto it = active_tokens_.begin(); it != active_tokens_.end(); ++it) {
                if (it->second < oldest->second) oldest = it;
            }
            active_tokens_.erase(oldest);
            displaced = true;
        }
        active_tokens_[k] = now;
    }
    // Only a displaced login is announced; expired entries leave without a call to the listeners.
    if (displaced) {
        logger().warning("The table of logins is full; the oldest login ended");
        notifyRevoked();
    }
    return token;
}

bool TokenManager::validate_token(std::string_view token) {
    if (token.empty()) return false;
    const auto k = key(token);
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    auto it = active_tokens_.find(k);
    if (it == active_tokens_.end()) return false;
    // A token aged exactly kLifetime is still valid. Its time is not renewed by use.
    if (now - it->second > kLifetime) {
        active_tokens_.erase(it);
        return false;
    }
    return true;
}

void TokenManager::remove_token(std::string_view token) {
    if (!removeIfPresent(token)) throw std::out_of_range("Token not active");
}

bool TokenManager::contains(std::string_view token) const {
    const auto k = key(token);
    std::lock_guard lock(mutex_);
    // Age is not checked, so an expired token still in the table counts as held; use
    // validate_token() to admit a client.
    return active_tokens_.count(k) != 0;
}

bool TokenManager::removeIfPresent(std::string_view token) {
    const auto k = key(token);
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        // Lookup and removal happen under one lock, so of two threads removing the same token only
        // one gets true.
        removed = active_tokens_.erase(k) != 0;
    }
    if (removed) notifyRevoked();
    return removed;
}

void TokenManager::clear() {
    {
        std::lock_guard lock(mutex_);
        active_tokens_.clear();
    }
    // Listeners are called even when the table was already empty.
    notifyRevoked();
}

std::size_t TokenManager::size() const {
    std::lock_guard lock(mutex_);
    return active_tokens_.size();
}

void TokenManager::addRevocationListener(RevocationListener listener) {
    std::lock_guard lock(listenersMutex_);
    // There is no way to remove a listener, so whatever it captures must stay usable as long as
    // the manager may call it.
    listeners_.push_back(std::move(listener));
}

void TokenManager::notifyRevoked() {
    std::vector<RevocationListener> listeners;
    {
        std::lock_guard lock(listenersMutex_);
        // Works on a copy, so a listener may add another without deadlock; the new one is first
        // called at the next revocation. A listener that throws does not keep the rest from
        // running.
        listeners = listeners_;
    }
    for (auto& listener : listeners) {
        try {
            listener();
        } catch (const std::exception& e) {
            logger().error("Error in token revocation listener", e.what());
        } catch (...) {
            logger().error("Error in token revocation listener");
        }
    }
}

}  // namespace orva
