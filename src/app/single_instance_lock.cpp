/*
 * Opens the lock file and tries to lock it; the returned object owns the descriptor and closes it
 * when destroyed.
 */
#include "app/single_instance_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/file_lock.hpp"

namespace orva {

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::tryAcquire(const std::filesystem::path& lockFile) {
    // O_CLOEXEC keeps programs started later from inheriting the descriptor; O_NOFOLLOW fails the
    // open on a symbolic link.
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + lockFile.string());
    if (!lockOpenFile(fd)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

SingleInstanceLock::~SingleInstanceLock() { ::close(fd_); }

}  // namespace orva
