#include "restart/process_signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/unique_fd.hpp"

namespace orva {

bool PidfdProcessSignals::send(const ProcessImage& image, int signal) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, image.pid, 0)));
    if (pidfd.get() < 0) {
        // A kernel before pidfds: the start time is looked at just before the signal instead.
        if (errno != ENOSYS || !processes_.running(image)) return false;
        return ::kill(image.pid, signal) == 0;
    }
    // The descriptor names the process that had the pid when it was opened: still ours?
    if (!processes_.running(image)) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), signal, nullptr, 0) == 0;
}

}  // namespace orva
