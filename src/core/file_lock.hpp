#pragma once
// Whole-file locks that other processes can look at without taking them. A look that took the
// lock for an instant, even a shared one, would refuse a process that tries to take it in that
// instant: a service starting while the restart program looks would end "already running".

#include <filesystem>

namespace orva {

// Takes the lock of the open file `fd` (opened for writing) until every descriptor of that open
// file is closed: the open file's own fcntl lock, which `fileLockHeld` sees, and flock's, which a
// copy of an earlier build takes. False when another open file holds either; the caller then
// closes `fd`.
bool lockOpenFile(int fd);

// True while another open file holds the lock of `file`. The file is opened read-only and never
// created: a missing file holds no lock; one that cannot be opened or looked at counts as held.
// The lock is never taken.
bool fileLockHeld(const std::filesystem::path& file);

}  // namespace orva
