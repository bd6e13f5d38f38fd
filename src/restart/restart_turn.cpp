/*
 * Opens and vets the file whose lock is the turn, then tries that lock on request. A file that
 * fails a check leaves fd_ closed and a reason in problem_, and take then lets the restart go on.
 */
#include "restart/restart_turn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/file_lock.hpp"

namespace orva {

RestartTurn::RestartTurn(const std::filesystem::path& file) {
    const std::string name = file.filename().string();
    const std::string alone = "; this restart goes on without a turn";
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (fd_.get() < 0) {
        problem_ = errno == ELOOP ? name + " is a link; it is not followed" + alone
                                  : "cannot open " + file.string() + ": " + std::strerror(errno) + alone;
        return;
    }
    struct stat info {};
    // Asked of the open descriptor, not the path, so the file judged is the one locked later. The
    // owner is compared with the effective uid: the object has to be built while the service
    // user's id is in effect.
    if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        problem_ = name + " is not a file of the service's user" + alone;
        fd_.reset();
        return;
    }
    // Made wider by another hand: only the service's user may open it from now on.
    if ((info.st_mode & 077) != 0 && ::fchmod(fd_.get(), 0600) != 0) {
        problem_ = "cannot make " + file.string() + " private: " + std::strerror(errno) + alone;
        fd_.reset();
    }
}

bool RestartTurn::take() {
    if (fd_.get() < 0) return true;
    return lockOpenFile(fd_.get());
}

}  // namespace orva
