/*
 * Wraps the POSIX and filesystem calls used on stored copies: appending and flushing report
 * failures by throwing, while asking for a size answers 0 instead. Nothing is kept open between
 * calls.
 */
#include "autodownload/store_files.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace orva {

namespace fs = std::filesystem;

void appendToFile(const fs::path& path, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // A short write is no error: the loop goes on from `done`. On a full disk the next write
        // then fails, with the earlier bytes left in the file.
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first, because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "writing " + path.string());
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "closing " + path.string());
}

void syncPath(const fs::path& path, bool folder) {
    const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "opening " + path.string());
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(error, std::generic_category(), "flushing " + path.string());
}

std::int64_t sizeOnDisk(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link to a regular file counts as 0.
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) return 0;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::int64_t>(size);
}

}  // namespace orva
