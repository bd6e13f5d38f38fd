/*
 * Takes measurements from the queue and files each as the newest second of its meter's history,
 * then as the meter's latest value. A filed second is first held in memory; its encoded text goes
 * to the database with a ticket, and the commit callback uses that ticket to swap the held
 * measurement for a row identifier. Readers copy identifiers and held pointers into a window under
 * _lock and rebuild the values from rows after releasing it. Clean-up trims memory first, then the
 * file, sparing rows that open windows may still read. Latest values have a lock of their own,
 * apart from the history's.
 */
#include "measurement/last_value_container.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "core/stoppable_sleep.hpp"

namespace orva {

namespace {

// Shortest text that reads back to the same double, with ".0" for whole numbers.
std::string secondsText(double x) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, x);
    std::string out(text, result.ptr);
    // 3600 becomes "3600.0", while "0.5" and "1e+22" stay as they are; the "n" in the set keeps
    // "nan" and "inf" from getting the suffix.
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

std::mutex& processClockLock() {
    static std::mutex lock;
    return lock;
}

// The clock the process-wide store reads through, so the trusted time can be plugged in later.
class SwitchableClock final : public TrustedClock {
public:
    double nowEpochSeconds() override {
        // The pointer is copied under the lock and the clock read outside it, so a slow clock does
        // not block use(), and a clock replaced meanwhile lives until this call returns.
        std::shared_ptr<TrustedClock> current;
        {
            std::lock_guard lock(processClockLock());
            current = clock_;
        }
        return current ? current->nowEpochSeconds() : fallback_.nowEpochSeconds();
    }
    void use(std::shared_ptr<TrustedClock> clock) {
        std::lock_guard lock(processClockLock());
        clock_ = std::move(clock);
    }

private:
    std::shared_ptr<TrustedClock> clock_;
    SystemUtcClock fallback_;
};

// instance() and useClock() share this one object, so a clock plugged in before the store exists
// is already in effect when the store is created.
std::shared_ptr<SwitchableClock>& processClock() {
    static auto clock = std::make_shared<SwitchableClock>();
    return clock;
}

constexpr auto kDropWarningEvery = std::chrono::seconds(10);
// The consumer's longest wait for a measurement, and so also how long a quiet queue can put off
// the next check for a due commit.
constexpr auto kConsumerWake = std::chrono::milliseconds(250);

}  // namespace

LastValueContainer::LastValueContainer(Options options)
    : Queue(options.queueCapacity,
            [this](const MeasurementPtr& dropped, std::size_t total) { onDropped(dropped, total); }),
      clock_(options.clock ? options.clock : std::make_shared<SystemUtcClock>()),
      ttl_(options.ttl),
      cleanupInterval_(options.cleanupInterval),
      database_(options.databasePath, options.database) {
    // Registered before anything is appended, so no commit can go by without its held measurements
    // being released. The threads start last, once the index is loaded and trimmed.
    database_.onCommit([this](std::vector<CommittedRow>&& rows) { onCommitted(std::move(rows)); });
    load();
    logger().info("init _cleanup lvc start");
    try {
        cleanup();
    } catch (const std::exception& e) {
        // The memory part has run; the file keeps its old rows until the next clean-up.
        logger().error("History clean-up failed:", e.what());
    }
    logger().info("init _cleanup lvc end");
    if (options.startThreads) {
        cleanupThread_ = std::jthread([this](std::stop_token stop) { cleanupLoop(stop); });
        consumerThread_ = std::jthread([this](std::stop_token stop) { consumerLoop(stop); });
    }
}

LastValueContainer::~LastValueContainer() { shutdown(); }

LastValueContainer& LastValueContainer::instance() {
    // Created once under the language's guard for statics; callers arriving meanwhile wait.
    static LastValueContainer* const theStore = [] {
        Options options;
        options.databasePath = basePath() / "buffer.db";
        options.clock = processClock();
        return new LastValueContainer(std::move(options));
    }();
    return *theStore;
}

void LastValueContainer::useClock(std::shared_ptr<TrustedClock> clock) { processClock()->use(std::move(clock)); }

void LastValueContainer::load() {
    // Only the index is read: a second's value is read from its row when it is asked for. What
    // plainly is no stored value is left out now, the rest is checked when it is rebuilt.
    std::size_t unreadable = 0;
    const bool complete = database_.loadIndex([&](HistoryIndexRow&& row) {
        // The index tells rows from held measurements by the sign of their identifier: a row
        // that another writer gave one below 1 cannot be kept.
        if (row.kind == HistoryIndexRow::Kind::unusable ||
            (row.kind == HistoryIndexRow::Kind::stored && row.rowid < 1)) {
            ++unreadable;
            return;
        }
        const std::int64_t stored = row.kind == HistoryIndexRow::Kind::stored ? row.rowid : 0;
        std::lock_guard lock(_lock);
        // Rows join at the back in the order they arrive. cleanup() takes the front as the oldest
        // second and window() the back as the newest, so both depend on that order.
        historyLocked(row.serial).seconds.push_back(Second{row.timestamp, stored});
    });
    // An index that could not be read to its end is discarded whole, so the store starts with an
    // empty history and not with part of one.
    if (!complete) {
        std::lock_guard lock(_lock);
        _buffer.clear();
        order_.clear();
    }
    if (unreadable > 0) logger().warning("History file: skipped", unreadable, "rows that are no history values");
}

// The caller must hold _lock. A serial enters order_ only when its map entry is new, and clean-up
// empties histories without erasing them, so both name the same serials, each once.
LastValueContainer::MeterHistory& LastValueContainer::historyLocked(const std::string& serial) {
    auto [it, inserted] = _buffer.try_emplace(serial);
    if (inserted) order_.push_back(serial);
    return it->second;
}

void LastValueContainer::onCommitted(std::vector<CommittedRow>&& rows) {
    std::lock_guard lock(_lock);
    for (const auto& row : rows) {
        const auto it = _buffer.find(row.serial);
        if (it == _buffer.end()) continue;
        auto& history = it->second;
        // Undoes the "number + 1" of putBuffer(). With 100 seconds dropped, ticket 106 is second
        // number 105 at index 5. Ticket 0, meaning no held measurement, wraps to the largest
        // number, which is not found in held.
        const std::uint64_t number = row.ticket - 1;
        // Gone with a clean-up meanwhile.
        const auto held = history.held.find(number);
        if (number < history.dropped || held == history.held.end()) continue;
        // A file whose highest row another writer numbered below 0 numbers new rows below 1 too;
        // such a number would read as no row, so the measurement stays held.
        if (row.rowid < 1) continue;
        // Row and held entry change under the same lock, so a window sees the second either as
        // held or as a row, never as neither.
        history.seconds[static_cast<std::size_t>(number - history.dropped)].row = row.rowid;
        history.held.erase(held);
    }
}

MeasurementPtr LastValueContainer::at(const std::string& serial) const {
    std::lock_guard lock(lastvalLock_);
    const auto it = _lastval.find(serial);
    if (it == _lastval.end()) throw std::out_of_range("no latest value for " + serial);
    return it->second;
}

MeasurementPtr LastValueContainer::find(const std::string& serial) const {
    std::lock_guard lock(lastvalLock_);
    const auto it = _lastval.find(serial);
    return it == _lastval.end() ? nullptr : it->second;
}

void LastValueContainer::set(const std::string& serial, MeasurementPtr measurement) {
    // Handled before the lock is taken: markDisconnected() locks the same non-recursive mutex. Any
    // other value, null included, ends the disconnected state below.
    if (measurement && isDisconnectMarker(*measurement)) {
        markDisconnected(serial, std::move(measurement));
        return;
    }
    std::lock_guard lock(lastvalLock_);
    gone_.erase(serial);
    _lastval[serial] = std::move(measurement);
}

// The mark in gone_ and the marker itself change under one lock, so consume() cannot slip an older
// measurement in between them.
void LastValueContainer::markDisconnected(const std::string& serial, MeasurementPtr marker) {
    std::lock_guard lock(lastvalLock_);
    gone_.insert(serial);
    _lastval[serial] = std::move(marker);
}

void LastValueContainer::consume(const MeasurementPtr& measurement) {
    if (!measurement) return;
    const std::string& serial = historySerialOf(*measurement);
    if (isDisconnectMarker(*measurement)) {
        markDisconnected(serial, measurement);
        return;
    }
    // The history entry first, then the latest value.
    putBuffer(measurement, serial);
    std::lock_guard lock(lastvalLock_);
    // Checked under the lock that also guards the write. A measurement still queued when the meter
    // went has joined the history above but leaves the marker in place.
    if (!gone_.contains(serial)) _lastval[serial] = measurement;
}

// Files one second in memory and then in the file. Failures to encode or append are logged and not
// thrown; the second stays in memory either way, and its measurement stays held until it ages out.
void LastValueContainer::putBuffer(MeasurementPtr value, const std::string& serial, std::optional<double> timestamp) {
    const double time = timestamp ? *timestamp : now();
    std::optional<std::string> encoded;
    std::string failure;
    try {
        // Encoded before the lock, which keeps that work out of the readers' way, and before the
        // value is moved into held below.
        encoded = encodeHistoryValue(value);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A measurement is held until its row is committed; an empty second needs no row to be read.
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(_lock);
        auto& history = historyLocked(serial);
        // Numbers count from the meter's first second and do not shift when the front is trimmed:
        // with 3600 dropped and 10 kept, the new second is number 3610 and its ticket 3611.
        const std::uint64_t number = history.dropped + history.seconds.size();
        if (value) {
            history.seconds.push_back(Second{time, kHeld});
            history.held.emplace(number, std::move(value));
            if (encoded) ticket = number + 1;
        } else {
            history.seconds.push_back(Second{time, 0});
        }
    }
    if (!encoded) {
        logger().error("Error saving to database: " + failure);
        return;
    }
    try {
        // The second is already in memory, so its commit will find it. _lock must be free by now,
        // because onCommitted() takes it and would deadlock if a commit ran within this call.
        database_.append(HistoryRow{serial, time, std::move(*encoded), ticket});
    } catch (const std::exception& e) {
        logger().error(std::string("Error saving to database: ") + e.what());
    }
}

void LastValueContainer::deviceConnected(const std::string& serial) {
    logger().info("lvc add device " + serial);
    {
        std::lock_guard lock(lastvalLock_);
        // From here on consumed measurements may replace the disconnect marker again.
        gone_.erase(serial);
    }
    try {
        cleanup();
    } catch (const std::exception& e) {
        // A history file problem must not keep the meter from being polled.
        logger().error("History clean-up failed:", e.what());
    }

    std::vector<HistoryRow> rows;
    // Read before the lock, so the consumer may file a newer second in between. The gap is then
    // zero or negative and nothing is filled.
    const double current = now();
    {
        // Reading the newest entry and appending the gap in one go keeps the sequence in time
        // order even when the consumer files a measurement meanwhile.
        std::lock_guard lock(_lock);
        const auto it = _buffer.find(serial);
        // Nothing to fill for a new meter, nor for one away so long that the clean-up above
        // emptied its history.
        if (it == _buffer.end() || it->second.seconds.empty()) return;
        auto& sequence = it->second.seconds;
        const double lastTs = sequence.back().timestamp;
        // Only whole seconds count: from a newest entry at 100.0 to a current time of 104.7 the
        // gap is 4, giving entries at 101, 102, 103 and 104. A gap that is not finite must not
        // reach the integer cast, which would be undefined.
        const double gap = std::trunc(current - lastTs);
        // At most one hour: older entries were just cleaned up.
        const long long missing = std::isfinite(gap) ? static_cast<long long>(std::min(gap, std::ceil(ttl_))) : 0;
        logger().info("missing " + std::to_string(missing) + " in buffer for " + serial +
                      ", dbg vals n:" + secondsText(current) + " lts:" + secondsText(lastTs));
        if (missing <= 0) return;
        rows.reserve(static_cast<std::size_t>(missing));
        for (long long i = 0; i < missing; ++i) {
            const double t = (lastTs + static_cast<double>(i)) + 1.0;
            sequence.push_back(Second{t, 0});
            rows.push_back(HistoryRow{serial, t, HistoryDatabase::emptyValue()});
        }
    }
    // Appended after _lock is released, as in putBuffer(), but here an error goes on to the caller
    // while the empty seconds stay in memory.
    database_.append(std::move(rows));
}

std::vector<MeasurementPtr> LastValueContainer::get_allBuffer(const std::string& serial) const {
    return get_allBuffer(serial, std::numeric_limits<std::size_t>::max());
}

// The seconds of a history as they were when the window was taken: the rows to rebuild and the
// measurements that were held.
class LastValueContainer::StoredWindow final : public HistoryWindow {
public:
    StoredWindow(const LastValueContainer& store, std::string serial) : store_(store), serial_(std::move(serial)) {}
    ~StoredWindow() override {
        // Unset when the window kept no stored seconds. Otherwise the iterator removes just this
        // window's entry, even if other windows start at the same time.
        if (!open_) return;
        std::lock_guard lock(store_.windowsLock_);
        store_.openWindows_.erase(*open_);
    }
    StoredWindow(const StoredWindow&) = delete;
    StoredWindow& operator=(const StoredWindow&) = delete;

    // Keeps the rows from `oldest` on in the file while this window lives.
    void holdRowsFrom(double oldest) {
        std::lock_guard lock(store_.windowsLock_);
        open_ = store_.openWindows_.insert(oldest);
    }

    std::size_t size() const override { return seconds_.size(); }
    void visit(const Visitor& visit) const override {
        visitShared([&](const MeasurementPtr& second) { visit(second.get()); });
    }
    void visitLevels(const Wanted& wanted, const LevelsVisitor& visit) const override;
    void visitShared(const std::function<void(const MeasurementPtr&)>& visit) const;

    // > 0: the second's row; 0: an empty second; < 0: held_[-1 - n].
    std::vector<std::int64_t> seconds_;
    std::vector<MeasurementPtr> held_;

private:
    // Rows are read a few at a time: one lock of the file per batch, and never more than a batch
    // of their text at once.
    static constexpr std::size_t kBatch = 32;

    // Maps -1 to index 0 and -3 to index 2. In a window a negative number is thus a place in
    // held_, unlike kHeld in a history, which only says that the measurement is held.
    const MeasurementPtr& heldAt(std::int64_t second) const { return held_[static_cast<std::size_t>(-1 - second)]; }
    void warnUnreadable(std::size_t unreadable) const {
        if (unreadable > 0)
            logger().warning("History of", serial_, ":", unreadable,
                             "stored entries could not be read; shown as empty seconds");
    }

    const LastValueContainer& store_;
    const std::string serial_;
    std::optional<std::multiset<double>::iterator> open_;
};

// Calls `visit` exactly once for each second, in order, as get_allBuffer() needs. A row that is
// missing or cannot be decoded is passed on as null, so later seconds keep their place.
void LastValueContainer::StoredWindow::visitShared(const std::function<void(const MeasurementPtr&)>& visit) const {
    std::size_t unreadable = 0;
    std::vector<std::int64_t> rowids;
    for (std::size_t i = 0; i < seconds_.size();) {
        if (seconds_[i] <= 0) {
            visit(seconds_[i] == 0 ? MeasurementPtr{} : heldAt(seconds_[i]));
            ++i;
            continue;
        }
        // A batch is a run of neighbouring rows, ended by an empty or held second so that the
        // order holds. A run of 40 rows is read as 32 and then 8.
        rowids.clear();
        while (i < seconds_.size() && seconds_[i] > 0 && rowids.size() < kBatch) rowids.push_back(seconds_[i++]);
        auto texts = store_.database_.readValues(rowids);
        for (auto& text : texts) {
            // Two kinds of nothing are kept apart: no value at all means an unreadable row and is
            // counted, while a value holding null is a stored empty second and is not.
            auto value = text ? decodeHistoryValue(*text) : std::nullopt;
            // The text is freed before the visitor runs, so it does not take up memory beside the
            // measurement rebuilt from it.
            text.reset();
            if (!value) ++unreadable;
            visit(value ? *value : MeasurementPtr{});
        }
    }
    warnUnreadable(unreadable);
}

void LastValueContainer::StoredWindow::visitLevels(const Wanted& wanted, const LevelsVisitor& visit) const {
    std::size_t unreadable = 0;
    std::vector<std::int64_t> rowids;
    std::vector<std::size_t> indices;
    std::vector<double> levels;
    // Reads the collected rows and hands on their levels. rowids and indices are filled and
    // cleared together, so entry k of both belongs to texts[k].
    const auto readBatch = [&] {
        auto texts = store_.database_.readValues(rowids);
        for (std::size_t k = 0; k < texts.size(); ++k) {
            if (!texts[k]) {
                ++unreadable;
                continue;
            }
            // `levels` is reused from row to row, so a visitor must copy what it wants to keep.
            const StoredLevels found = storedSpectrumLevels(*texts[k], levels);
            if (found == StoredLevels::found) {
                visit(indices[k], levels);
            } else if (found == StoredLevels::unsure) {
                // The quick look could not decide, so the whole row is decoded. This costs more
                // but is needed only for such rows.
                const auto value = decodeHistoryValue(*texts[k]);
                if (!value) ++unreadable;
                if (value && *value && (*value)->spectrumvalues) visit(indices[k], (*value)->spectrumvalues->levels);
            }
            texts[k].reset();
        }
        rowids.clear();
        indices.clear();
    };
    for (std::size_t i = 0; i < seconds_.size(); ++i) {
        // Empty and unwanted seconds are skipped without ending the batch, so rows far apart can
        // share one read.
        if (seconds_[i] == 0 || !wanted(i)) continue;
        if (seconds_[i] < 0) {
            // Rows collected so far are older than this held second and must be visited first, or
            // the order would break.
            if (!rowids.empty()) readBatch();
            const auto& second = heldAt(seconds_[i]);
            if (second && second->spectrumvalues) visit(i, second->spectrumvalues->levels);
            continue;
        }
        rowids.push_back(seconds_[i]);
        indices.push_back(i);
        if (rowids.size() == kBatch) readBatch();
    }
    // The last batch is usually not full: 70 wanted rows with no held second between them leave 6
    // after two reads of 32.
    if (!rowids.empty()) readBatch();
    warnUnreadable(unreadable);
}

std::unique_ptr<HistoryWindow> LastValueContainer::window(const std::string& serial, std::size_t maxEntries) const {
    const double current = now();
    auto window = std::make_unique<StoredWindow>(*this, serial);
    std::lock_guard lock(_lock);
    const auto it = _buffer.find(serial);
    if (it == _buffer.end() || it->second.seconds.empty()) return nullptr;
    const auto& history = it->second;
    const auto& sequence = history.seconds;
    const double gap = std::trunc(current - sequence.back().timestamp);
    const std::size_t fill = std::isfinite(gap) && gap > 0 ? static_cast<std::size_t>(gap) : 0;
    // The empty seconds since the newest entry are the newest of all, so they get room first. With
    // 3500 stored, a gap of 5 and a limit of 600, 5 are filled and 595 stored ones kept, from
    // index 2905 on. keepFill never exceeds maxEntries, so the subtraction below cannot wrap.
    const std::size_t keepFill = std::min(fill, maxEntries);
    const std::size_t keepStored = std::min(sequence.size(), maxEntries - keepFill);
    if (keepStored + keepFill == 0) return nullptr;
    window->seconds_.reserve(keepStored + keepFill);
    // Registered while _lock is held. A clean-up that trims after this finds the entry when it
    // works out its file limit; one that trimmed before has left only seconds younger than that
    // limit.
    if (keepStored > 0) window->holdRowsFrom(sequence[sequence.size() - keepStored].timestamp);
    for (std::size_t i = sequence.size() - keepStored; i < sequence.size(); ++i) {
        const Second& second = sequence[i];
        if (second.row != kHeld) {
            window->seconds_.push_back(second.row);
            continue;
        }
        // Copying the pointer keeps the measurement alive for the window after its commit. at()
        // relies on each second marked kHeld having an entry in held.
        window->held_.push_back(history.held.at(history.dropped + i));
        // The size is taken after the push, so the first held measurement becomes -1, the form
        // heldAt() expects.
        window->seconds_.push_back(-static_cast<std::int64_t>(window->held_.size()));
    }
    // The added zeros are the empty seconds between the newest entry and now.
    window->seconds_.resize(keepStored + keepFill, 0);
    return window;
}

std::vector<MeasurementPtr> LastValueContainer::get_allBuffer(const std::string& serial, std::size_t maxEntries) const {
    // Rebuilt outside the lock: the consumer goes on filing meanwhile.
    std::vector<MeasurementPtr> values;
    const auto taken = window(serial, maxEntries);
    if (!taken) return values;
    // window() creates only StoredWindow objects, so the cast holds. visitShared() passes shared
    // pointers, which let the results outlive the window.
    const auto& stored = static_cast<const StoredWindow&>(*taken);
    values.reserve(stored.size());
    stored.visitShared([&](const MeasurementPtr& second) { values.push_back(second); });
    return values;
}

bool LastValueContainer::visitBuffer(const std::string& serial, std::size_t maxEntries,
                                     const std::function<void(const Measurement*)>& visit,
                                     const std::function<void(std::size_t entries)>& length) const {
    const auto taken = window(serial, maxEntries);
    if (!taken) return false;
    if (length) length(taken->size());
    taken->visit(visit);
    return true;
}

std::vector<std::string> LastValueContainer::serials() const {
    std::lock_guard lock(_lock);
    return order_;
}

void LastValueContainer::cleanup() {
    const double current = now();
    {
        std::lock_guard lock(_lock);
        for (auto& [serial, history] : _buffer) {
            auto& sequence = history.seconds;
            // An entry goes when its age equals ttl_: at 3600 s, one from 6400 is dropped at time
            // 10000. The loop stops at the first younger entry, so it relies on time order.
            while (!sequence.empty() && current - sequence.front().timestamp >= ttl_) {
                sequence.pop_front();
                // Counting the drops keeps the tickets of uncommitted rows valid, as index plus
                // dropped still gives the same second number.
                ++history.dropped;
            }
            history.held.erase(history.held.begin(), history.held.lower_bound(history.dropped));
        }
    }
    double limit = current - ttl_;
    {
        // Lowers the limit to the start of the oldest open window: 6400 becomes 6390 if one began
        // there. Rows spared this way go with a later clean-up, once that window is closed.
        std::lock_guard lock(windowsLock_);
        if (!openWindows_.empty()) limit = std::min(limit, *openWindows_.begin());
    }
    database_.deleteOlderThan(limit);
}

bool LastValueContainer::waitIdle(std::chrono::milliseconds timeout) { return Queue.waitIdle(timeout); }

void LastValueContainer::consumerLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (auto measurement = Queue.take(stop, kConsumerWake)) {
            try {
                consume(*measurement);
            } catch (const std::exception& e) {
                logger().error(e.what());
            } catch (...) {
                logger().error("unknown error while storing a measurement");
            }
            // Reached after a failed consume() too, so each measurement taken is matched by one
            // done().
            Queue.done();
        }
        try {
            // Runs after every wait, with or without a measurement, so a waiting batch is
            // committed even when no more arrive.
            database_.flushIfDue();
        } catch (const std::exception& e) {
            logger().error(e.what());
        }
    }
}

void LastValueContainer::cleanupLoop(std::stop_token stop) {
    // Rounded up, so a positive interval below a millisecond does not become zero and turn this
    // into a busy loop.
    while (sleepUnlessStopped(std::chrono::ceil<std::chrono::milliseconds>(cleanupInterval_), stop)) {
        try {
            cleanup();
        } catch (const std::exception& e) {
            logger().error("History clean-up failed:", e.what());
        }
    }
}

// The consumer is joined before the queue is drained, so no two threads file measurements at once
// and the order holds. The drain uses a token that can never be stopped and no waiting time, and
// ends when the queue is empty. A second call finds no joinable threads and only drains and
// flushes again.
void LastValueContainer::shutdown() {
    std::lock_guard lock(shutdownLock_);
    if (consumerThread_.joinable()) {
        consumerThread_.request_stop();
        consumerThread_.join();
    }
    if (cleanupThread_.joinable()) {
        cleanupThread_.request_stop();
        cleanupThread_.join();
    }
    // Whatever is still queued goes into the history before the last commit.
    while (auto measurement = Queue.take(std::stop_token{}, std::chrono::milliseconds(0))) {
        try {
            consume(*measurement);
        } catch (const std::exception& e) {
            logger().error(e.what());
        }
        Queue.done();
    }
    database_.flush();
}

// Limits the warning to one in ten seconds. Drops in between are not logged one by one but show in
// the total of the next warning.
void LastValueContainer::onDropped(const MeasurementPtr& dropped, std::size_t droppedTotal) {
    const auto current = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(dropWarningLock_);
        // The default time point means that no warning has been given yet, so the first drop is
        // always reported. The steady clock keeps the spacing right when the wall clock jumps.
        if (lastDropWarning_ != std::chrono::steady_clock::time_point{} &&
            current - lastDropWarning_ < kDropWarningEvery)
            return;
        lastDropWarning_ = current;
    }
    logger().warning("Measurement queue full: dropped the oldest waiting measurement",
                     dropped ? "of " + historySerialOf(*dropped) : std::string("(none)"), "-", droppedTotal,
                     "dropped so far");
}

}  // namespace orva
