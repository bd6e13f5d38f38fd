#pragma once
// The update folder: "update.zip" (streamed in as "update.zip.part"), the unpacked package and
// "version". Only the service's user may enter it, since what lies there is later run with
// raised rights.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orva {

class UpdateFolder {
public:
    static constexpr const char* kPackage = "update.zip";
    static constexpr const char* kPartialPackage = "update.zip.part";
    static constexpr const char* kVersion = "version";
    // The folder's own files: a package may hold files of these names, never folders.
    static constexpr std::string_view kOwnFiles[] = {kPackage, kPartialPackage, kVersion};

    explicit UpdateFolder(std::filesystem::path folder);

    const std::filesystem::path& path() const { return folder_; }
    std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }
    bool exists() const;

    // Creates the folder (parents too) with mode 0700, or sets that mode on an existing one.
    // Throws std::filesystem::filesystem_error.
    void create() const;
    // Removes what an interrupted download left: the partial package and staging folders.
    void removeLeftovers() const;

    // A new empty folder inside, for unpacking before anything moves into place.
    std::filesystem::path makeStaging() const;
    // Moves each top-level entry of `staging` in place of its namesake, after removing the old
    // "version"; `beforeVersion` runs once the entries are in place; "version" is written last,
    // atomically and without a line end. `staging` is removed.
    template <class BeforeVersion>
    void install(const std::filesystem::path& staging, const std::string& version, BeforeVersion beforeVersion) const {
        moveInPlace(staging);
        beforeVersion();
        writeVersion(version);
    }

    // The whole text of "version", none when there is no such file (also when something else
    // stands there: that is no recorded version, and the next package replaces it).
    std::optional<std::string> readVersion() const;
    // Removes every entry (a link itself, not its target); a failure is printed on standard
    // output and the next entry follows. The folder stays.
    void clear() const;

private:
    void moveInPlace(const std::filesystem::path& staging) const;
    void writeVersion(const std::string& version) const;

    std::filesystem::path folder_;
};

}  // namespace orva
