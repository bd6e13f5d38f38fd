#pragma once
// The history file "buffer.db": one row per history entry of the latest-value store, so that the
// last hour of every meter survives a restart. Rows carry data only (the value is text that the
// store decodes itself), and writes are gathered into one transaction every few seconds or every
// hundred rows: a power failure costs at most that much history, never the file.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace orva {

struct HistoryRow {
    std::string serial;
    double timestamp = 0.0;
    std::string value;  // encoded history value, never absent (an empty entry has its own text)
    // Non-zero: the writer waits for this row's identifier and is told it under this number once
    // the row is committed.
    std::uint64_t ticket = 0;
};

// A committed row whose writer waits for its identifier.
struct CommittedRow {
    std::string serial;
    std::uint64_t ticket = 0;
    std::int64_t rowid = 0;
};

// A row without its value, for a start that reads values only when they are asked for.
struct HistoryIndexRow {
    enum class Kind { empty, stored, unusable };
    std::string serial;
    double timestamp = 0.0;
    std::int64_t rowid = 0;
    Kind kind = Kind::unusable;
};

class HistoryDatabase {
public:
    struct Options {
        std::size_t commitRows = 100;                      // commit once this many rows wait
        std::chrono::milliseconds commitInterval{5000};    // ... or the oldest waits this long
        std::chrono::milliseconds busyTimeout{2000};       // wait for a lock held elsewhere
        std::size_t maxValueBytes = std::size_t{1} << 20;  // larger stored values are skipped
        // The page cache once the start-up scan is done: later reads fetch single rows by
        // identifier, and SQLite's default of 2 MB would only hold pages read once.
        std::size_t cacheKiBAfterLoad = 256;
    };

    using RowSink = std::function<void(HistoryRow&&)>;
    using IndexSink = std::function<void(HistoryIndexRow&&)>;
    // Told the rows with a ticket that a commit wrote, on the committing thread once the file's
    // lock is released. The rows of a failed commit are never told.
    using CommitListener = std::function<void(std::vector<CommittedRow>&& rows)>;

    // Opens (or creates) the file with its table. A file that is not a readable history is moved
    // aside with a warning and an empty one takes its place; when even that fails the history is
    // kept in memory only, with an error in the log.
    explicit HistoryDatabase(std::filesystem::path path);
    HistoryDatabase(std::filesystem::path path, Options options);
    ~HistoryDatabase();  // commits what is still waiting

    HistoryDatabase(const HistoryDatabase&) = delete;
    HistoryDatabase& operator=(const HistoryDatabase&) = delete;

    // Set before the first row is appended.
    void onCommit(CommitListener listener) { committed_ = std::move(listener); }

    // Hands every row to `sink`, oldest first (equal times in the order they were written).
    // Returns false when the file turned out unreadable part way: it has then been moved aside
    // and replaced by an empty one, and the caller must forget the rows it was given.
    bool load(const RowSink& sink);
    // The same, without the values: an empty value, a stored one (by its first byte), or none.
    bool loadIndex(const IndexSink& sink);
    // Values of committed rows by identifier; nullopt for a row that is not there (any more).
    std::vector<std::optional<std::string>> readValues(const std::vector<std::int64_t>& rowids) const;

    // Rows wait for the next commit; a full batch commits at once on the caller's thread.
    void append(HistoryRow row);
    void append(std::vector<HistoryRow> rows);

    // Commits the waiting rows when the batch is full or its oldest row has waited long enough.
    void flushIfDue();
    // Commits the waiting rows now. A failed commit is logged ("Error saving to database: ...")
    // and its rows are given up; returns false then.
    bool flush();

    // Commits what waits, then deletes every row older than `limit` (epoch seconds).
    // Failures are thrown to the caller.
    void deleteOlderThan(double limit);

    std::size_t pendingRows() const;
    // When a waiting batch must be committed at the latest (nothing waits: empty).
    std::optional<std::chrono::steady_clock::time_point> nextCommitDue() const;

    const std::filesystem::path& path() const { return path_; }
    // The connection's cache_size: pages, or KiB when negative.
    long long cacheSize() const;
    // Where an unreadable file was moved, when that happened.
    const std::optional<std::filesystem::path>& movedAside() const { return movedAside_; }
    bool persistent() const { return persistent_; }

    // The text stored for an empty history entry.
    static const std::string& emptyValue();

private:
    void open();
    void openFresh(const std::string& reason);
    void moveAside(const std::string& reason);
    bool flushLocked(std::vector<CommittedRow>& committed);
    void tell(std::vector<CommittedRow>&& committed) const;
    void shrinkCacheLocked();

    const std::filesystem::path path_;
    const Options options_;
    mutable std::mutex dbAccessLock_;
    std::unique_ptr<SQLite::Database> db_;
    std::unique_ptr<SQLite::Statement> insert_;
    std::unique_ptr<SQLite::Statement> select_;
    std::vector<HistoryRow> pending_;
    std::chrono::steady_clock::time_point firstPendingAt_{};
    CommitListener committed_;
    std::optional<std::filesystem::path> movedAside_;
    bool persistent_ = true;
};

}  // namespace orva
