/*
 * Takes whole-file locks and tests for them without taking any. lockOpenFile needs both the flock
 * lock and the open file's fcntl lock; fileLockHeld asks the kernel about the fcntl one only.
 */
#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/unique_fd.hpp"

namespace orva {
namespace {

struct flock wholeFile(short type) {
    // Zeroing everything matters: the F_OFD commands require l_pid to be 0.
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    // Length 0 means up to the end of the file however far it grows, so an empty lock file can be
    // locked too.
    range.l_len = 0;
    return range;
}

}  // namespace

bool lockOpenFile(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    // Neither lock is waited for. If flock succeeds and fcntl then finds a conflict, the flock
    // lock lasts until the caller closes fd.
    if (rc != 0) return false;
    struct flock range = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &range) == 0) return true;
    // A file system without fcntl locks leaves flock's alone to keep copies apart.
    return errno != EAGAIN && errno != EACCES;
}

bool fileLockHeld(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) return errno != ENOENT;
    struct flock range = wholeFile(F_WRLCK);
    // Asks whether a write lock could be placed, which conflicts with read and write locks alike.
    // The kernel sets l_type to F_UNLCK when nothing stands in the way.
    if (::fcntl(fd.get(), F_OFD_GETLK, &range) != 0) return true;
    return range.l_type != F_UNLCK;
}

}  // namespace orva
