#pragma once
// The store of the one service password: the file "password" holds the 64 lower-case hex
// characters of its SHA-256 digest; while the file is absent the default password is in force.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orva {

class PasswordHelper {
public:
    PasswordHelper(std::filesystem::path passwordPath, std::string defaultPassword);

    // True when `password` is the password in force. Throws when the file exists but cannot be
    // read (a link in its place included). Compared in constant time.
    bool isPasswordValid(std::string_view password) const;
    // At least 8 characters, one digit, one a-z, one A-Z, and no control character.
    static bool isValidNewPassword(std::string_view password);
    // Makes `password` the password in force. The file is replaced whole (mode 0600) only once
    // the new digest is on disk, so a failed save leaves the previous password in force. Throws
    // on failure.
    void savePassword(std::string_view password) const;
    void resetPassword() const;
    // Proves `oldPassword` and stores `newPassword` in one step against every other change of
    // the process: of changes made at once with the same old password, one succeeds and the
    // others find the old password no longer valid. False when `oldPassword` is wrong; throws
    // when the file cannot be read or written.
    bool changePassword(std::string_view oldPassword, std::string_view newPassword) const;

    const std::filesystem::path& passwordPath() const { return passwordPath_; }

    // Lower-case hex SHA-256 of the UTF-8 bytes.
    static std::string digest(std::string_view text);
    // The digest a password file holds: its first word, when that is 64 hex digits of either
    // case (white space around it, and a file name behind it as checksum tools write, ignored).
    static std::optional<std::string> storedDigest(std::string_view fileContent);

private:
    bool isPasswordValidLocked(std::string_view password) const;
    void savePasswordLocked(std::string_view password) const;

    std::filesystem::path passwordPath_;
    std::string defaultPassword_;
};

}  // namespace orva
