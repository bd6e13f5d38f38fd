/*
 * Stores history rows in an SQLite table, gathering them in pending_ and writing each batch in one
 * transaction. Appending, flushing and deleting all end in flushLocked, and the identifiers of
 * rows with a ticket are passed to the listener after the lock is released. One mutex guards the
 * connection, its prepared statements and the waiting rows; open, openFresh, moveAside and the
 * methods ending in Locked expect it to be held. If opening or scanning the file fails, it is
 * replaced by a fresh one or by a database in memory. No timer runs here, so the owner has to call
 * flushIfDue.
 */
#include "measurement/history_database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <ctime>
#include <exception>
#include <system_error>

#include "core/logger.hpp"

namespace orva {

namespace {

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS buffer (serial TEXT, timestamp REAL, value BLOB)";
constexpr const char* kInsert = "INSERT INTO buffer (serial, timestamp, value) VALUES (?, ?, ?)";
// rowid keeps rows of equal time in the order they were written.
constexpr const char* kLoad = "SELECT serial, timestamp, value FROM buffer ORDER BY timestamp, rowid";
// The kind is worked out in SQL, so no value is copied out: 'null' gives 0, '{"a":1}' gives 1, and
// a NULL or 'nul' gives 2. Only the outer characters are tested, so kind 1 does not promise that
// the value decodes. loadIndex maps these numbers.
constexpr const char* kLoadIndex =
    "SELECT serial, timestamp, rowid, CASE WHEN length(value) = 4 AND CAST(value AS TEXT) = 'null' THEN 0 "
    "WHEN CAST(substr(value, 1, 1) AS TEXT) = '{' AND CAST(substr(value, -1, 1) AS TEXT) = '}' THEN 1 ELSE 2 END "
    "FROM buffer ORDER BY timestamp, rowid";
constexpr const char* kSelectValue = "SELECT value FROM buffer WHERE rowid = ?";
// Strictly less: a row exactly at the limit stays.
constexpr const char* kDeleteOld = "DELETE FROM buffer WHERE timestamp < ?";

std::string asideStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &utc);
    return text;
}

// Appends to the whole name instead of replacing the extension, since SQLite names its companions
// that way: "buffer.db" gives "buffer.db-wal".
std::filesystem::path withSuffix(const std::filesystem::path& p, const std::string& suffix) {
    return std::filesystem::path(p.string() + suffix);
}

}  // namespace

// kLoadIndex tests for this same text; changing only one of them would make empty entries load as
// unusable.
const std::string& HistoryDatabase::emptyValue() {
    static const std::string value = "null";
    return value;
}

HistoryDatabase::HistoryDatabase(std::filesystem::path path) : HistoryDatabase(std::move(path), Options{}) {}

HistoryDatabase::HistoryDatabase(std::filesystem::path path, Options options)
    : path_(std::move(path)), options_(options) {
    std::lock_guard lock(dbAccessLock_);
    try {
        open();
    } catch (const std::exception& e) {
        openFresh(e.what());
    }
}

HistoryDatabase::~HistoryDatabase() {
    std::lock_guard lock(dbAccessLock_);
    // Nobody is told any more: the writer that waits goes with this file.
    std::vector<CommittedRow> untold;
    flushLocked(untold);
    // The statements go before their connection, because SQLite does not close a connection that
    // still has unfinalised statements.
    insert_.reset();
    select_.reset();
    db_.reset();
}

// The connection is built in a local and reaches db_ only after every step has succeeded, so a
// throw leaves db_ empty. A folder that cannot be created is not reported here; the open that
// follows fails instead.
void HistoryDatabase::open() {
    insert_.reset();
    select_.reset();
    db_.reset();
    if (path_.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path_.parent_path(), ignored);
    }
    // A link planted in place of the file is not followed: the open fails, and the link is
    // moved aside like an unreadable file.
    auto db = std::make_unique<SQLite::Database>(path_.string(),
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW,
                                                 static_cast<int>(options_.busyTimeout.count()));
    // Look before changing anything: a file that is no database, or whose table of that name
    // lacks our columns, is left as it is for whoever wants to look at it.
    db->execAndGet("SELECT COUNT(*) FROM sqlite_master");
    if (db->tableExists("buffer")) {
        // Preparing the query throws if a column is missing, and LIMIT 0 reads no row. CREATE
        // TABLE IF NOT EXISTS would accept such a table silently.
        SQLite::Statement probe(*db, "SELECT serial, timestamp, value FROM buffer LIMIT 0");
        probe.executeStep();
    }
    // WAL, and every (batched) commit synced: a crash or power failure loses at most the batch
    // being gathered, and the file is never left half written.
    db->exec("PRAGMA journal_mode=WAL");
    db->exec("PRAGMA synchronous=FULL");
    db->exec(kCreateTable);
    insert_ = std::make_unique<SQLite::Statement>(*db, kInsert);
    select_ = std::make_unique<SQLite::Statement>(*db, kSelectValue);
    db_ = std::move(db);
    persistent_ = true;
}

// Closes the connection before renaming. If the rename fails, movedAside_ stays as it was, and
// openFresh still tries the same path before it turns to memory.
void HistoryDatabase::moveAside(const std::string& reason) {
    insert_.reset();
    select_.reset();
    db_.reset();
    const auto aside = withSuffix(path_, ".corrupt-" + asideStamp());
    std::error_code ec;
    // The entry itself: a link is moved, never what it points at.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path_, ec))) return;
    std::filesystem::rename(path_, aside, ec);
    if (ec) {
        logger().error("History file", path_, "is unreadable and could not be moved aside:", ec.message());
        return;
    }
    // SQLite finds these files by the database's name, so they follow it: they may hold commits of
    // the old file and must not end up beside the new one.
    for (const char* companion : {"-wal", "-shm"}) {
        std::error_code ignored;
        if (std::filesystem::exists(withSuffix(path_, companion), ignored))
            std::filesystem::rename(withSuffix(path_, companion), withSuffix(aside, companion), ignored);
    }
    movedAside_ = aside;
    logger().warning("History file", path_, "is unreadable (" + reason + "); moved to", aside,
                     "and starting with an empty history");
}

// pending_ is left alone, so rows still waiting go into the replacement at the next commit. This
// throws only if the database in memory cannot be set up either.
void HistoryDatabase::openFresh(const std::string& reason) {
    moveAside(reason);
    try {
        open();
        return;
    } catch (const std::exception& e) {
        logger().error("History file", path_, "cannot be opened:", e.what(), "- history kept in memory only");
    }
    insert_.reset();
    select_.reset();
    // It gets the same table and statements, so the other methods work unchanged, but its rows
    // vanish with the connection.
    db_ = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db_->exec(kCreateTable);
    insert_ = std::make_unique<SQLite::Statement>(*db_, kInsert);
    select_ = std::make_unique<SQLite::Statement>(*db_, kSelectValue);
    persistent_ = false;
}

// The sink runs with the lock held, so it must not call back into this object. Rows still in
// pending_ are not delivered. Only SQLite errors replace the file; other exceptions, such as the
// sink's own, reach the caller.
bool HistoryDatabase::load(const RowSink& sink) {
    std::lock_guard lock(dbAccessLock_);
    std::size_t skipped = 0;
    try {
        SQLite::Statement query(*db_, kLoad);
        while (query.executeStep()) {
            const SQLite::Column serial = query.getColumn(0);
            const SQLite::Column timestamp = query.getColumn(1);
            const SQLite::Column value = query.getColumn(2);
            const auto bytes = static_cast<std::size_t>(value.getBytes());
            // The size is checked before the value is copied; a value of exactly maxValueBytes is
            // still accepted.
            if (value.isNull() || timestamp.isNull() || bytes > options_.maxValueBytes) {
                ++skipped;
                continue;
            }
            HistoryRow row;
            row.serial = serial.getString();
            row.timestamp = timestamp.getDouble();
            const auto* data = static_cast<const char*>(value.getBlob());
            // SQLite returns a null pointer for a blob of length zero, which becomes an empty
            // string here.
            row.value.assign(data == nullptr ? "" : data, bytes);
            sink(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        // Unwinding has already destroyed the scan's statement, so the connection can be closed.
        openFresh(e.what());
        shrinkCacheLocked();
        return false;
    }
    shrinkCacheLocked();
    if (skipped > 0) logger().warning("History file", path_, "skipped", skipped, "unusable rows");
    return true;
}

// Unusable rows are handed on with their kind, while rows without a timestamp are dropped. Sizes
// are not checked here; readValues leaves out values that are too large. As in load, the sink must
// not call back.
bool HistoryDatabase::loadIndex(const IndexSink& sink) {
    std::lock_guard lock(dbAccessLock_);
    try {
        SQLite::Statement query(*db_, kLoadIndex);
        while (query.executeStep()) {
            HistoryIndexRow row;
            row.serial = query.getColumn(0).getString();
            if (query.getColumn(1).isNull()) continue;
            row.timestamp = query.getColumn(1).getDouble();
            row.rowid = query.getColumn(2).getInt64();
            const int kind = query.getColumn(3).getInt();
            row.kind = kind == 0   ? HistoryIndexRow::Kind::empty
                       : kind == 1 ? HistoryIndexRow::Kind::stored
                                   : HistoryIndexRow::Kind::unusable;
            sink(std::move(row));
        }
    } catch (const SQLite::Exception& e) {
        openFresh(e.what());
        shrinkCacheLocked();
        return false;
    }
    shrinkCacheLocked();
    return true;
}

// A negative cache_size means KiB, so 256 is sent as -256. The setting belongs to the connection,
// which is why the failure paths call this again after openFresh.
void HistoryDatabase::shrinkCacheLocked() {
    try {
        db_->exec("PRAGMA cache_size = -" + std::to_string(options_.cacheKiBAfterLoad));
    } catch (const std::exception& e) {
        logger().warning("History file", path_, ": page cache left as it was:", e.what());
    }
}

long long HistoryDatabase::cacheSize() const {
    std::lock_guard lock(dbAccessLock_);
    return db_->execAndGet("PRAGMA cache_size").getInt64();
}

// Entry i answers rowids[i], so order and duplicates are kept, and a row that fails leaves only
// its own entry empty. Rows not yet committed have no identifier and cannot be found.
std::vector<std::optional<std::string>> HistoryDatabase::readValues(const std::vector<std::int64_t>& rowids) const {
    std::vector<std::optional<std::string>> values(rowids.size());
    std::lock_guard lock(dbAccessLock_);
    for (std::size_t i = 0; i < rowids.size(); ++i) {
        try {
            select_->reset();
            select_->bind(1, static_cast<int64_t>(rowids[i]));
            if (select_->executeStep()) {
                const SQLite::Column value = select_->getColumn(0);
                const auto bytes = static_cast<std::size_t>(value.getBytes());
                const auto* data = static_cast<const char*>(value.getBlob());
                if (bytes <= options_.maxValueBytes && data != nullptr) values[i].emplace(data, bytes);
            }
        } catch (const std::exception&) {
            // Read as missing; the caller shows an empty second.
        }
    }
    try {
        // A SELECT left unfinished would keep its read snapshot open, and with it hold back the
        // WAL's checkpoints.
        select_->reset();
    } catch (const std::exception&) {
    }
    return values;
}

void HistoryDatabase::append(HistoryRow row) {
    std::vector<CommittedRow> committed;
    {
        std::lock_guard lock(dbAccessLock_);
        // Only the first row of a batch sets the clock, so the interval counts from the oldest:
        // with rows at 0 s and 3 s and the default interval, the batch is due at 5 s.
        if (pending_.empty()) firstPendingAt_ = std::chrono::steady_clock::now();
        pending_.push_back(std::move(row));
        if (pending_.size() >= options_.commitRows) flushLocked(committed);
    }
    // Called after the lock's scope has ended, so the listener may use this object again.
    tell(std::move(committed));
}

// The batch size is checked once after all rows are queued, so 250 rows go into one commit, not
// three.
void HistoryDatabase::append(std::vector<HistoryRow> rows) {
    if (rows.empty()) return;
    std::vector<CommittedRow> committed;
    {
        std::lock_guard lock(dbAccessLock_);
        if (pending_.empty()) firstPendingAt_ = std::chrono::steady_clock::now();
        for (auto& row : rows) pending_.push_back(std::move(row));
        if (pending_.size() >= options_.commitRows) flushLocked(committed);
    }
    tell(std::move(committed));
}

void HistoryDatabase::flushIfDue() {
    std::vector<CommittedRow> committed;
    {
        std::lock_guard lock(dbAccessLock_);
        if (pending_.empty()) return;
        if (pending_.size() >= options_.commitRows ||
            std::chrono::steady_clock::now() - firstPendingAt_ >= options_.commitInterval)
            flushLocked(committed);
    }
    tell(std::move(committed));
}

bool HistoryDatabase::flush() {
    std::vector<CommittedRow> committed;
    bool ok = false;
    {
        std::lock_guard lock(dbAccessLock_);
        ok = flushLocked(committed);
    }
    tell(std::move(committed));
    return ok;
}

// committed_ is read without the lock, so the listener must not be replaced while rows are being
// committed.
void HistoryDatabase::tell(std::vector<CommittedRow>&& committed) const {
    if (!committed.empty() && committed_) committed_(std::move(committed));
}

// Returns true when nothing waits. The rows leave pending_ before the attempt, so a failed batch
// is not retried and cannot block later ones; the transaction's destructor rolls back what was
// inserted.
bool HistoryDatabase::flushLocked(std::vector<CommittedRow>& committed) {
    if (pending_.empty() || !db_) return true;
    std::vector<HistoryRow> rows;
    rows.swap(pending_);
    try {
        std::vector<std::int64_t> rowids(rows.size(), 0);
        // IMMEDIATE takes the write lock at the start, so waiting for another holder happens here
        // and not part way through the batch.
        SQLite::Transaction transaction(*db_, SQLite::TransactionBehavior::IMMEDIATE);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& row = rows[i];
            insert_->reset();
            // SQLite keeps pointers into `rows` instead of copies. The strings must therefore stay
            // unchanged until the bindings are replaced or cleared, which is why clearBindings
            // comes before the serials are moved out below.
            insert_->bindNoCopy(1, row.serial);
            insert_->bind(2, row.timestamp);
            insert_->bindNoCopy(3, static_cast<const void*>(row.value.data()), static_cast<int>(row.value.size()));
            insert_->exec();
            // The identifier must be fetched now, as the next insert overwrites it.
            if (row.ticket != 0) rowids[i] = db_->getLastInsertRowid();
        }
        transaction.commit();
        insert_->reset();
        insert_->clearBindings();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].ticket != 0)
                committed.push_back(CommittedRow{std::move(rows[i].serial), rows[i].ticket, rowids[i]});
        }
        return true;
    } catch (const std::exception& e) {
        try {
            insert_->reset();
            insert_->clearBindings();
        } catch (const std::exception&) {
        }
        logger().error(std::string("Error saving to database: ") + e.what());
        return false;
    }
}

// Waiting rows are committed first so that the deletion covers them too. A failed commit is only
// logged and the deletion still runs; a failed deletion is kept and thrown after the listener has
// been told.
void HistoryDatabase::deleteOlderThan(double limit) {
    std::vector<CommittedRow> committed;
    std::exception_ptr failure;
    {
        std::lock_guard lock(dbAccessLock_);
        flushLocked(committed);
        try {
            SQLite::Statement remove(*db_, kDeleteOld);
            remove.bind(1, limit);
            remove.exec();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    // What was committed is told also when the deletion fails.
    tell(std::move(committed));
    if (failure) std::rethrow_exception(failure);
}

std::size_t HistoryDatabase::pendingRows() const {
    std::lock_guard lock(dbAccessLock_);
    return pending_.size();
}

// The time may already have passed; flushIfDue then commits on its next call.
std::optional<std::chrono::steady_clock::time_point> HistoryDatabase::nextCommitDue() const {
    std::lock_guard lock(dbAccessLock_);
    if (pending_.empty()) return std::nullopt;
    return firstPendingAt_ + options_.commitInterval;
}

}  // namespace orva
