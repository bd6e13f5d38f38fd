#include "restart/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "core/unique_fd.hpp"

namespace orva {

bool instanceLockHeld(const std::filesystem::path& lockFile) {
    UniqueFd fd(::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A lock file that is there but cannot be opened cannot be judged: counted as held, so the
    // wait ends at its bound rather than in a second copy beside a running one.
    if (fd.get() < 0) return errno != ENOENT;
    int rc;
    do {
        rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == EWOULDBLOCK;
}

}  // namespace orva
