#pragma once
// Whether a service holds the single-instance lock of its data folder, looked at from outside.

#include <filesystem>

namespace orva {

// True while another open file holds the lock. The file is opened read-only and never created:
// a missing lock file means no service runs there; one that cannot be opened counts as held.
// Taking the lock to look is momentary, so a service that starts in that instant may find it
// taken; the restart program starts the service only after it looked.
bool instanceLockHeld(const std::filesystem::path& lockFile);

}  // namespace orva
