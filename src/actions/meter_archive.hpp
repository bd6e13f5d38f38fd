#pragma once
// One "downloadFileList" archive while it is built: entries arrive from the store and from meter
// transfers in any order, each completion goes into the archive and the client's answer as one
// indivisible step, and the archive is closed by whoever completes last. Every requested file,
// found or not, transferred or failed, counts down once, and so does the worker that starts them,
// so the archive always ends: whole, or, once a file could not be had whole, failed (the answer
// ends without the central directory). At most 8 meter transfers of one archive run at once.
//
// An entry is deflated into a temporary file before it goes out (its local header holds its
// sizes), so each entry first takes its worst-case room there from the archive's spill budget
// and from the one its maker shares between all archives; the room goes back once the entry is
// out. An entry larger than a budget waits until it can have all of it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "files/buffered_zipper.hpp"
#include "serving/byte_budget.hpp"

namespace orva {

class FileAnswer;

// An entry being written, with its room in the spill budgets; the room goes with it.
struct ArchiveEntry {
    std::unique_ptr<ZipEntry> zip;
    ByteBudget::Lease archiveRoom;
    ByteBudget::Lease sharedRoom;
};

// The most room an entry of `size` bytes can take deflated.
std::uint64_t spillBound(std::uint64_t size);

class MeterArchive {
public:
    static constexpr int kMaxTransfers = 8;

    // The archive's own share (the worker's) is counted from the start. `sharedSpill`: the spill
    // budget of every archive of the maker; none: the archive's own bound only.
    MeterArchive(std::shared_ptr<FileAnswer> answer, ZipOptions options, std::shared_ptr<ByteBudget> sharedSpill);

    // One more file will complete, be left out or fail.
    void expect();
    // A file with all its data: added to the archive, then counted down.
    void complete(ArchiveEntry& entry);
    // A file that gives no entry and is not missed (no longer on the meter, no meter): logged and
    // counted down.
    void skip(const std::string& path, const std::string& why);
    // A file that could not be had whole, or an entry that could not be written: the archive
    // ends failed. Counted down.
    void fail(const std::string& path, const std::string& why);
    // The worker's own share, once it has started everything it will start.
    void workerDone();

    // An entry for the file `path` of `size` bytes, once there is room for its spill; none when
    // the archive is no longer wanted or `stop` came first. Throws when no temporary file can be
    // made.
    std::shared_ptr<ArchiveEntry> newEntry(const std::string& path, std::uint64_t size, std::stop_token stop);
    // The archive's producer is at work (an entry is being written): its answer is not stalled.
    void progress();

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
    std::shared_ptr<ByteBudget> archiveSpill_;
    std::shared_ptr<ByteBudget> sharedSpill_;
    std::mutex mutex_;  // the archive lock: completions, the count and the close
    int lasting_ = 1;
    bool broken_ = false;
    std::mutex transferMutex_;
    std::condition_variable_any transferFree_;
    int transfers_ = 0;
};

}  // namespace orva
