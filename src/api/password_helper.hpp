#pragma once
// The store of the one service password: the file "password" holds the 64 lower-case hex
// characters of its SHA-256 digest; while the file is absent the default password is in force.

#include <filesystem>
#include <string>
#include <string_view>

namespace orva {

class PasswordHelper {
public:
    PasswordHelper(std::filesystem::path passwordPath, std::string defaultPassword);

    // True when `password` is the password in force. Throws when the file exists but cannot be
    // read. Compared in constant time.
    bool isPasswordValid(std::string_view password) const;
    // At least 8 characters, one digit, one a-z, one A-Z, and no control character.
    static bool isValidNewPassword(std::string_view password);
    // Makes `password` the password in force. The file is replaced whole (mode 0600) only once
    // the new digest is on disk, so a failed save leaves the previous password in force. Throws
    // on failure.
    void savePassword(std::string_view password) const;
    void resetPassword() const;

    const std::filesystem::path& passwordPath() const { return passwordPath_; }

    // Lower-case hex SHA-256 of the UTF-8 bytes.
    static std::string digest(std::string_view text);

private:
    std::filesystem::path passwordPath_;
    std::string defaultPassword_;
};

}  // namespace orva
