/*
 * Builds one zip answer from files that finish in any order. A file is announced with expect(),
 * may get its entry and spill room from newEntry(), and ends with exactly one of complete(),
 * skip() or fail(); the worker ends with workerDone(). These endings share one count under the
 * archive lock, and the call that brings it to zero settles the answer. Transfer slots have a lock
 * of their own, so taking one does not wait for an entry being written out.
 */
#include "actions/meter_archive.hpp"

#include <chrono>
#include <exception>

#include "api/request.hpp"
#include "core/logger.hpp"
#include "core/text.hpp"

namespace orva {

// For 1048576 bytes this gives 1048576 + 1024 + 1024 = 1050624; an empty file still takes 1024.
std::uint64_t spillBound(std::uint64_t size) {
    // Deflate adds a few bytes per block to data it cannot shrink (zlib's own bound is under
    // 0.04 %), and a little for the stream's end.
    return size + size / 1024 + 1024;
}

MeterArchive::MeterArchive(std::shared_ptr<FileAnswer> answer, ZipOptions options,
                           std::shared_ptr<ByteBudget> sharedSpill)
    : answer_(std::move(answer)),
      zipper_(options),
      archiveSpill_(ByteBudget::create(static_cast<std::size_t>(options.spillPerArchive), ByteBudget::Order::arrival)),
      sharedSpill_(std::move(sharedSpill)) {}

// Must be called before workerDone(): the worker's share keeps the count above zero, and without
// it the archive could close before this file is counted.
void MeterArchive::expect() {
    std::lock_guard lock(mutex_);
    ++lasting_;
}

std::shared_ptr<ArchiveEntry> MeterArchive::newEntry(const std::string& path, std::uint64_t size,
                                                     std::stop_token stop) {
    const auto unwanted = [this] { return abandoned(); };
    const auto room = static_cast<std::size_t>(spillBound(size));
    auto entry = std::make_shared<ArchiveEntry>();
    // The archive's own room is taken before the shared room, so an entry that waits for its own
    // archive holds nothing other archives need. An early return drops `entry` and with it the
    // room already taken.
    auto own = archiveSpill_->acquireWaiting(room, stop, unwanted);
    if (!own) return nullptr;
    entry->archiveRoom = std::move(*own);
    if (sharedSpill_) {
        auto shared = sharedSpill_->acquireWaiting(room, stop, unwanted);
        if (!shared) return nullptr;
        entry->sharedRoom = std::move(*shared);
    }
    entry->zip = zipper_.newEntry(zipEntryName(path));
    return entry;
}

void MeterArchive::progress() { answer_->markProgress(); }

void MeterArchive::complete(ArchiveEntry& entry) {
    std::lock_guard lock(mutex_);
    // Once the archive is broken, later entries are not written, but they still give back their
    // room and count down, so the answer gets settled. The lock is held while the pieces go out,
    // which keeps two entries from mixing in the answer.
    if (!broken_) {
        try {
            if (!zipper_.add(*entry.zip, [this](std::string piece) { return answer_->append(std::move(piece)); })) {
                broken_ = true;
            }
        } catch (const std::exception& e) {
            // Part of an entry may be out already: the archive can only end short now.
            logger().error("Adding " + logText(entry.zip->name()) + " to the archive failed:", e.what());
            broken_ = true;
        }
    }
    // The entry is out: its temporary file and its room go now, not when its holder lets go.
    entry.zip.reset();
    entry.archiveRoom = {};
    entry.sharedRoom = {};
    countDownLocked();
}

void MeterArchive::skip(const std::string& path, const std::string& why) {
    if (!abandoned()) logger().warning("Left out of the archive: " + logText(path) + ":", why);
    std::lock_guard lock(mutex_);
    countDownLocked();
}

void MeterArchive::fail(const std::string& path, const std::string& why) {
    if (!abandoned()) logger().error("The archive ends unfinished: " + logText(path) + ":", why);
    std::lock_guard lock(mutex_);
    broken_ = true;
    countDownLocked();
}

void MeterArchive::workerDone() {
    std::lock_guard lock(mutex_);
    countDownLocked();
}

// The caller holds `mutex_`. The count starts at 1 for the worker, so with two expected files it
// stands at 3 and the third ending closes the archive.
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
        if (!transferFree_.wait_for(lock, stop, std::chrono::milliseconds(500),
                                    [&] { return transfers_ < kMaxTransfers; })) {
            // The wait also gives false after 500 ms without a free slot. Only a stop request ends
            // the attempt here; a timeout goes round the loop to look at abandoned() again.
            if (stop.stop_requested()) return false;
        }
    }
}

void MeterArchive::releaseTransfer() {
    {
        // The lock is let go before the notification, so a woken thread can take it at once.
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
