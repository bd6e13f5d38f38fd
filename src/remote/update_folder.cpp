/*
 * Keeps the on-disk state of the self-update, with the version text as the mark that an
 * installation was completed. A package is unpacked into a staging folder inside the update
 * folder, so putting its entries in place takes renames rather than copies. The old version text
 * is removed before the first move and the new one is written last, so the old text never
 * describes a half-replaced folder. The object holds just the path, and each call looks at the
 * disk afresh.
 */
#include "remote/update_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <system_error>

#include "core/file_writer.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

constexpr const char* kStagingPrefix = ".staging-";

}  // namespace

UpdateFolder::UpdateFolder(fs::path folder) : folder_(std::move(folder)) {}

bool UpdateFolder::exists() const {
    std::error_code ec;
    return fs::is_directory(folder_, ec);
}

void UpdateFolder::create() const {
    fs::create_directories(folder_);
    // The umask can narrow the mode of a newly made folder, and create_directories leaves an
    // existing one as it is, so the mode is set separately.
    fs::permissions(folder_, fs::perms::owner_all, fs::perm_options::replace);
}

void UpdateFolder::removeLeftovers() const {
    std::error_code ec;
    fs::remove_all(folder_ / kPartialPackage, ec);
    // If the folder cannot be opened, the iterator equals the end one and the loop does not run.
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
        // Searching backwards from position 0 can match at the start alone, so ".staging-a1B2c3"
        // matches and "my.staging-a" does not.
        if (entry.path().filename().string().rfind(kStagingPrefix, 0) == 0) fs::remove_all(entry.path(), ec);
    }
}

fs::path UpdateFolder::makeStaging() const {
    // mkdtemp overwrites the six X in place with a unique suffix, so it needs this writable
    // string, which then holds the result.
    std::string pattern = (folder_ / (std::string(kStagingPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(),
                                "Cannot create a staging folder in " + folder_.string());
    return pattern;
}

void UpdateFolder::moveInPlace(const fs::path& staging) const {
    // Whatever stands there: a folder an earlier package left must not block every later one.
    fs::remove_all(folder_ / kVersion);
    for (const auto& entry : fs::directory_iterator(staging)) {
        const fs::path destination = folder_ / entry.path().filename();
        // rename cannot replace a folder that has content, nor a file with a folder, so the
        // namesake goes first.
        fs::remove_all(destination);
        fs::rename(entry.path(), destination);
    }
    fs::remove_all(staging);
}

void UpdateFolder::writeVersion(const std::string& version) const { writeFileAtomically(folder_ / kVersion, version); }

std::optional<std::string> UpdateFolder::readVersion() const {
    // O_NONBLOCK keeps the open from waiting for a writer if a FIFO stands here; the fstat below
    // then turns it away.
    const int fd = ::open((folder_ / kVersion).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::system_error(errno, std::generic_category(), "Cannot read " + (folder_ / kVersion).string());
    }
    struct stat status {};
    if (::fstat(fd, &status) == 0 && !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // errno is saved first because close may overwrite it.
            const int error = got < 0 ? errno : 0;
            ::close(fd);
            if (error != 0) throw std::system_error(error, std::generic_category(), "Cannot read the version file");
            return text;
        }
        // A version text is a line; anything larger is not one of ours.
        if (text.size() + static_cast<std::size_t>(got) > 4096) {
            ::close(fd);
            throw std::runtime_error("The version file is too large");
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

void UpdateFolder::clear() const {
    for (const auto& entry : fs::directory_iterator(folder_)) {
        std::error_code ec;
        const auto status = entry.symlink_status(ec);
        if (!ec) {
            if (fs::is_directory(status))
                fs::remove_all(entry.path(), ec);
            else
                fs::remove(entry.path(), ec);
        }
        if (ec) std::cout << "Failed to delete " << entry.path().string() << ". Reason: " << ec.message() << std::endl;
    }
}

}  // namespace orva
