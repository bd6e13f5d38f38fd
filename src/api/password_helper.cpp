#include "api/password_helper.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/logger.hpp"

namespace orva {

namespace {

// Saves are serialised across every store of the process: they all write the one file.
std::mutex& saveMutex() {
    static std::mutex mutex;
    return mutex;
}

bool isHexDigest(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool constantTimeEqual(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void writeAll(int fd, const std::string& data, const std::filesystem::path& path) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "writing " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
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
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

bool PasswordHelper::isPasswordValid(std::string_view password) const {
    std::error_code ec;
    const bool exists = std::filesystem::exists(passwordPath_, ec);
    if (ec) throw std::filesystem::filesystem_error("checking the password file", passwordPath_, ec);
    if (!exists) {
        // Compare digests so the time taken says nothing about the default password.
        return constantTimeEqual(digest(password), digest(defaultPassword_));
    }
    std::ifstream in(passwordPath_, std::ios::binary);
    if (!in || std::filesystem::is_directory(passwordPath_)) {
        throw std::runtime_error("The password file cannot be read");
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) throw std::runtime_error("The password file cannot be read");
    const std::string stored = content.str();
    if (!isHexDigest(stored)) {
        logger().error("The password file does not hold a password digest:", passwordPath_);
    }
    return constantTimeEqual(digest(password), stored);
}

bool PasswordHelper::isValidNewPassword(std::string_view password) {
    std::size_t characters = 0;
    bool digit = false, lower = false, upper = false;
    for (unsigned char c : password) {
        // A control character (a pasted line feed included) could never be typed at login.
        if (c < 0x20 || c == 0x7F) return false;
        if ((c & 0xC0) != 0x80) ++characters;
        if (c >= '0' && c <= '9') digit = true;
        if (c >= 'a' && c <= 'z') lower = true;
        if (c >= 'A' && c <= 'Z') upper = true;
    }
    return characters >= 8 && digit && lower && upper;
}

void PasswordHelper::savePassword(std::string_view password) const {
    const std::string content = digest(password);
    std::lock_guard lock(saveMutex());
    const auto folder = passwordPath_.has_parent_path() ? passwordPath_.parent_path() : std::filesystem::path(".");
    std::string pattern = (folder / (passwordPath_.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating a file beside " + passwordPath_.string());
    const std::filesystem::path temp = pattern;
    bool open = true;
    try {
        if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw std::system_error(errno, std::generic_category(), "fchmod");
        writeAll(fd, content, temp);
        if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
        open = false;
        if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
    } catch (...) {
        if (open) ::close(fd);
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw;
    }
    std::error_code ec;
    std::filesystem::rename(temp, passwordPath_, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::filesystem::filesystem_error("replacing the password file", passwordPath_, ec);
    }
    if (const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY); dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

void PasswordHelper::resetPassword() const { savePassword(defaultPassword_); }

}  // namespace orva
