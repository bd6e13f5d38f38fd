/*
 * Checks and replaces a single password kept in a file as the hex text of its SHA-256 digest. A
 * check hashes the candidate and compares it with the stored digest, or with the default
 * password's digest when the file does not exist. Public methods take one process-wide mutex and
 * pass the work to the Locked variants, which expect it to be held already.
 */
#include "api/password_helper.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "core/file_writer.hpp"
#include "core/logger.hpp"

namespace orva {

namespace {

// Every store of the process reads and writes the one file: a change proves the old password
// and saves under this lock, so two changes never both pass the check.
std::mutex& fileMutex() {
    // Being a function-local static, the mutex is shared by all PasswordHelper objects, whatever
    // their path.
    static std::mutex mutex;
    return mutex;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool constantTimeEqual(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp takes a time that depends on the length and not on where the bytes differ; the
    // sizes must match first, since it reads a.size() bytes from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

PasswordHelper::PasswordHelper(std::filesystem::path passwordPath, std::string defaultPassword)
    : passwordPath_(std::move(passwordPath)), defaultPassword_(std::move(defaultPassword)) {}

std::string PasswordHelper::digest(std::string_view text) {
    unsigned char bytes[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), bytes, &length, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 failed");
    }
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // The high half of the byte comes first: 0xA7 becomes "a7", and the 32 bytes of SHA-256
        // give 64 characters.
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

std::optional<std::string> PasswordHelper::storedDigest(std::string_view fileContent) {
    // Only the first word counts, so leading blanks, a final newline or a file name after the
    // digest do no harm.
    std::size_t start = 0;
    while (start < fileContent.size() && isSpace(fileContent[start])) ++start;
    std::size_t end = start;
    while (end < fileContent.size() && !isSpace(fileContent[end])) ++end;
    if (end - start != 64) return std::nullopt;
    std::string word(fileContent.substr(start, 64));
    for (auto& c : word) {
        // Upper-case digits are lowered because digest() writes lower case and the comparison is
        // byte by byte.
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    }
    return word;
}

bool PasswordHelper::isPasswordValid(std::string_view password) const {
    std::lock_guard lock(fileMutex());
    return isPasswordValidLocked(password);
}

bool PasswordHelper::isPasswordValidLocked(std::string_view password) const {
    std::string content;
    try {
        content = readFileNoFollow(passwordPath_);
    } catch (const std::system_error& e) {
        // Only a missing file means the default password applies; another read error, such as
        // denied permission, is thrown on, so it cannot bring the default back.
        if (e.code() != std::errc::no_such_file_or_directory) {
            throw std::runtime_error("The password file cannot be read: " + std::string(e.what()));
        }
        // Compare digests so the time taken says nothing about the default password.
        return constantTimeEqual(digest(password), digest(defaultPassword_));
    } catch (const LinkRefused& e) {
        // Failing closed: a planted link must not bring back the default password.
        throw std::runtime_error("The password file cannot be read: " + std::string(e.what()));
    }
    const auto stored = storedDigest(content);
    if (!stored) {
        logger().error("The password file does not hold a password digest:", passwordPath_);
        // An empty or damaged file matches no password, not even the default one.
        return false;
    }
    return constantTimeEqual(digest(password), *stored);
}

bool PasswordHelper::isValidNewPassword(std::string_view password) {
    std::size_t characters = 0;
    bool digit = false, lower = false, upper = false;
    for (unsigned char c : password) {
        // A control character (a pasted line feed included) could never be typed at login.
        if (c < 0x20 || c == 0x7F) return false;
        // UTF-8 continuation bytes (10xxxxxx) are skipped, so a two-byte letter such as "é" counts
        // as one character.
        if ((c & 0xC0) != 0x80) ++characters;
        if (c >= '0' && c <= '9') digit = true;
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    // Length is in characters, while the three classes look at ASCII only: "Abcdefg1" passes,
    // "abcdefg1" lacks an upper-case letter.
    return characters >= 8 && digit && lower && upper;
}

void PasswordHelper::savePassword(std::string_view password) const {
    std::lock_guard lock(fileMutex());
    savePasswordLocked(password);
}

void PasswordHelper::savePasswordLocked(std::string_view password) const {
    // The atomic write means a reader finds the old digest or the new one, not a part of it.
    writeFileAtomically(passwordPath_, digest(password), kSecretFileMode);
}

bool PasswordHelper::changePassword(std::string_view oldPassword, std::string_view newPassword) const {
    // One lock spans check and save, and the Locked variants are needed because std::mutex cannot
    // be taken twice by the same thread.
    std::lock_guard lock(fileMutex());
    // False means the old password was wrong; an unreadable file or a failed save arrives as an
    // exception.
    if (!isPasswordValidLocked(oldPassword)) return false;
    savePasswordLocked(newPassword);
    return true;
}

// This writes the default's digest to the file instead of deleting it, so later checks take the
// stored path.
void PasswordHelper::resetPassword() const { savePassword(defaultPassword_); }

}  // namespace orva
