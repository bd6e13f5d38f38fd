#include "actions/meter_archive.hpp"

#include <chrono>
#include <exception>

#include "api/request.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"

namespace orva {

MeterArchive::MeterArchive(std::shared_ptr<FileAnswer> answer, ZipOptions options)
    : answer_(std::move(answer)), zipper_(std::move(options)) {}

void MeterArchive::expect() {
    std::lock_guard lock(mutex_);
    ++lasting_;
}

std::unique_ptr<ZipEntry> MeterArchive::newEntry(const std::string& path) const { return zipper_.newEntry(zipEntryName(path)); }

void MeterArchive::complete(ZipEntry& entry) {
    std::lock_guard lock(mutex_);
    if (!broken_) {
        try {
            if (!zipper_.add(entry, [this](std::string piece) { return answer_->append(std::move(piece)); })) {
                broken_ = true;
            }
        } catch (const std::exception& e) {
            // Part of an entry may be out already: the archive can only end short now.
            logger().error("Adding " + logText(entry.name()) + " to the archive failed:", e.what());
            broken_ = true;
        }
    }
    countDownLocked();
}

void MeterArchive::skip(const std::string& path, const std::string& why) {
    if (!abandoned()) logger().error("Left out of the archive: " + logText(path) + ":", why);
    std::lock_guard lock(mutex_);
    countDownLocked();
}

void MeterArchive::workerDone() {
    std::lock_guard lock(mutex_);
    countDownLocked();
}

void MeterArchive::countDownLocked() {
    if (--lasting_ != 0) return;
    bool whole = !broken_;
    try {
        if (whole) whole = zipper_.close([this](std::string piece) { return answer_->append(std::move(piece)); });
    } catch (const std::exception& e) {
        logger().error("Closing the archive failed:", e.what());
        whole = false;
    }
    if (whole) {
        answer_->setReady();
    } else {
        answer_->fail();
    }
}

bool MeterArchive::acquireTransfer(std::stop_token stop) {
    std::unique_lock lock(transferMutex_);
    for (;;) {
        if (abandoned()) return false;
        if (transfers_ < kMaxTransfers) {
            ++transfers_;
            return true;
        }
        // Woken by a transfer that ends; looked at again now and then for an abandoned answer.
        if (!transferFree_.wait_for(lock, stop, std::chrono::milliseconds(500), [&] { return transfers_ < kMaxTransfers; })) {
            if (stop.stop_requested()) return false;
        }
    }
}

void MeterArchive::releaseTransfer() {
    {
        std::lock_guard lock(transferMutex_);
        --transfers_;
    }
    transferFree_.notify_all();
}

bool MeterArchive::abandoned() const { return answer_->abandoned(); }

void MeterArchive::giveUp() {
    answer_->abandon();
    transferFree_.notify_all();
}

}  // namespace orva
