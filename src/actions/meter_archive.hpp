#pragma once
// One "downloadFileList" archive while it is built: entries arrive from the store and from meter
// transfers in any order, each completion goes into the archive and the client's answer as one
// indivisible step, and the archive is closed by whoever completes last. Every requested file,
// found or not, transferred or failed, counts down once, and so does the worker that starts them,
// so the archive always ends valid. At most 8 meter transfers of one archive run at once.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "files/buffered_zipper.hpp"

namespace orva {

class FileAnswer;

class MeterArchive {
public:
    static constexpr int kMaxTransfers = 8;

    // The archive's own share (the worker's) is counted from the start.
    MeterArchive(std::shared_ptr<FileAnswer> answer, ZipOptions options);

    // One more file will complete or be skipped.
    void expect();
    // A file with all its data: added to the archive, then counted down.
    void complete(ZipEntry& entry);
    // A file that gives no entry (not found, failed, not to be had): logged and counted down.
    void skip(const std::string& path, const std::string& why);
    // The worker's own share, once it has started everything it will start.
    void workerDone();

    std::unique_ptr<ZipEntry> newEntry(const std::string& path) const;

    // Waits until fewer than 8 transfers of this archive run; false when the archive is no longer
    // wanted or `stop` was requested.
    bool acquireTransfer(std::stop_token stop);
    void releaseTransfer();

    bool abandoned() const;
    // The service is stopping: completions that wait for the client return at once.
    void giveUp();

private:
    void countDownLocked();

    std::shared_ptr<FileAnswer> answer_;
    BufferedZipper zipper_;
    std::mutex mutex_;  // the archive lock: completions, the count and the close
    int lasting_ = 1;
    bool broken_ = false;
    std::mutex transferMutex_;
    std::condition_variable_any transferFree_;
    int transfers_ = 0;
};

}  // namespace orva
