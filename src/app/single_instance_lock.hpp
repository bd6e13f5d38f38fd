#pragma once
// One running copy per executable: an exclusive lock on a file of the data directory, held
// until the process ends.

#include <filesystem>
#include <memory>

namespace orva {

class SingleInstanceLock {
public:
    // The lock, or null when another process holds it. Throws when the lock file cannot be
    // opened at all.
    static std::unique_ptr<SingleInstanceLock> tryAcquire(const std::filesystem::path& lockFile);
    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

private:
    explicit SingleInstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace orva
