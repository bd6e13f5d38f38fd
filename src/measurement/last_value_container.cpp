#include "measurement/last_value_container.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/constants.hpp"
#include "core/logger.hpp"

namespace orva {

namespace {

// Shortest text that reads back to the same double, with ".0" for whole numbers.
std::string secondsText(double x) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, x);
    std::string out(text, result.ptr);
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

std::shared_ptr<SwitchableClock>& processClock() {
    static auto clock = std::make_shared<SwitchableClock>();
    return clock;
}

constexpr auto kDropWarningEvery = std::chrono::seconds(10);
constexpr auto kConsumerWake = std::chrono::milliseconds(250);

}  // namespace

LastValueContainer::LastValueContainer(Options options)
    : Queue(options.queueCapacity,
            [this](const MeasurementPtr& dropped, std::size_t total) { onDropped(dropped, total); }),
      clock_(options.clock ? options.clock : std::make_shared<SystemUtcClock>()),
      ttl_(options.ttl),
      readyEntries_(options.readyEntries),
      cleanupInterval_(options.cleanupInterval),
      database_(options.databasePath, options.database) {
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
    // Rows are read when asked for (see Options::readyEntries); what plainly is no stored value
    // is left out now, the rest is checked when it is rebuilt.
    std::size_t unreadable = 0;
    const bool complete = database_.loadIndex([&](HistoryIndexRow&& row) {
        Entry entry{row.timestamp, nullptr, nullptr};
        if (row.kind == HistoryIndexRow::Kind::unusable) {
            ++unreadable;
            return;
        }
        if (row.kind == HistoryIndexRow::Kind::stored) {
            entry.row = std::make_shared<HistoryRowRef>();
            entry.row->rowid.store(row.rowid);
        }
        std::lock_guard lock(_lock);
        sequenceLocked(row.serial).push_back(std::move(entry));
    });
    if (!complete) {
        std::lock_guard lock(_lock);
        _buffer.clear();
        order_.clear();
    }
    if (unreadable > 0) logger().warning("History file: skipped", unreadable, "rows that are no history values");
}

std::deque<LastValueContainer::Entry>& LastValueContainer::sequenceLocked(const std::string& serial) {
    auto [it, inserted] = _buffer.try_emplace(serial);
    if (inserted) order_.push_back(serial);
    return it->second;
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
    if (measurement && isDisconnectMarker(*measurement)) {
        markDisconnected(serial, std::move(measurement));
        return;
    }
    std::lock_guard lock(lastvalLock_);
    gone_.erase(serial);
    _lastval[serial] = std::move(measurement);
}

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
    if (!gone_.contains(serial)) _lastval[serial] = measurement;
}

void LastValueContainer::putBuffer(MeasurementPtr value, const std::string& serial, std::optional<double> timestamp) {
    const double time = timestamp ? *timestamp : now();
    std::optional<std::string> encoded;
    std::string failure;
    try {
        encoded = encodeHistoryValue(value);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Only a committed row can stand in for its measurement; one whose write failed stays ready.
    auto row = value && encoded ? std::make_shared<HistoryRowRef>() : nullptr;
    {
        std::lock_guard lock(_lock);
        auto& sequence = sequenceLocked(serial);
        sequence.push_back(Entry{time, std::move(value), row});
        // Entries behind the newest readyEntries_ keep only their row. Walk back over empty
        // seconds and rows not yet committed, up to an entry that already waits as its row.
        if (sequence.size() > readyEntries_) {
            for (std::size_t i = sequence.size() - readyEntries_; i-- > 0;) {
                auto& older = sequence[i];
                if (!older.row) continue;
                if (!older.value) break;
                if (older.row->rowid.load() != 0) older.value.reset();
            }
        }
    }
    if (!encoded) {
        logger().error("Error saving to database: " + failure);
        return;
    }
    try {
        database_.append(HistoryRow{serial, time, std::move(*encoded), std::move(row)});
    } catch (const std::exception& e) {
        logger().error(std::string("Error saving to database: ") + e.what());
    }
}

void LastValueContainer::deviceConnected(const std::string& serial) {
    logger().info("lvc add device " + serial);
    {
        std::lock_guard lock(lastvalLock_);
        gone_.erase(serial);
    }
    try {
        cleanup();
    } catch (const std::exception& e) {
        // A history file problem must not keep the meter from being polled.
        logger().error("History clean-up failed:", e.what());
    }

    std::vector<HistoryRow> rows;
    const double current = now();
    {
        // Reading the newest entry and appending the gap in one go keeps the sequence in time
        // order even when the consumer files a measurement meanwhile.
        std::lock_guard lock(_lock);
        const auto it = _buffer.find(serial);
        if (it == _buffer.end() || it->second.empty()) return;
        auto& sequence = it->second;
        const double lastTs = sequence.back().timestamp;
        const double gap = std::trunc(current - lastTs);
        // At most one hour: older entries were just cleaned up.
        const long long missing = std::isfinite(gap) ? static_cast<long long>(std::min(gap, std::ceil(ttl_))) : 0;
        logger().info("missing " + std::to_string(missing) + " in buffer for " + serial +
                      ", dbg vals n:" + secondsText(current) + " lts:" + secondsText(lastTs));
        if (missing <= 0) return;
        rows.reserve(static_cast<std::size_t>(missing));
        for (long long i = 0; i < missing; ++i) {
            const double t = (lastTs + static_cast<double>(i)) + 1.0;
            sequence.push_back(Entry{t, nullptr, nullptr});
            rows.push_back(HistoryRow{serial, t, HistoryDatabase::emptyValue()});
        }
    }
    database_.append(std::move(rows));
}

std::vector<MeasurementPtr> LastValueContainer::get_allBuffer(const std::string& serial) const {
    return get_allBuffer(serial, std::numeric_limits<std::size_t>::max());
}

std::vector<LastValueContainer::WindowEntry> LastValueContainer::window(const std::string& serial,
                                                                       std::size_t maxEntries) const {
    std::vector<WindowEntry> entries;
    const double current = now();
    std::lock_guard lock(_lock);
    const auto it = _buffer.find(serial);
    if (it == _buffer.end() || it->second.empty()) return entries;
    const auto& sequence = it->second;
    const double gap = std::trunc(current - sequence.back().timestamp);
    const std::size_t fill = std::isfinite(gap) && gap > 0 ? static_cast<std::size_t>(gap) : 0;
    const std::size_t keepFill = std::min(fill, maxEntries);
    const std::size_t keepStored = std::min(sequence.size(), maxEntries - keepFill);
    entries.reserve(keepStored + keepFill);
    for (std::size_t i = sequence.size() - keepStored; i < sequence.size(); ++i) {
        const auto& entry = sequence[i];
        entries.push_back(WindowEntry{entry.value, !entry.value && entry.row ? entry.row->rowid.load() : 0});
    }
    entries.resize(keepStored + keepFill);
    return entries;
}

std::vector<MeasurementPtr> LastValueContainer::rebuild(const std::vector<std::int64_t>& rowids,
                                                        std::size_t& unreadable) const {
    const auto stored = database_.readValues(rowids);
    std::vector<MeasurementPtr> values(rowids.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        auto value = stored[i] ? decodeHistoryValue(*stored[i]) : std::nullopt;
        if (value) values[i] = std::move(*value);
        else ++unreadable;
    }
    return values;
}

std::vector<MeasurementPtr> LastValueContainer::get_allBuffer(const std::string& serial,
                                                              std::size_t maxEntries) const {
    // Rebuilt outside the lock: the consumer goes on filing meanwhile.
    const auto entries = window(serial, maxEntries);
    std::vector<MeasurementPtr> values;
    values.reserve(entries.size());
    std::vector<std::size_t> positions;
    std::vector<std::int64_t> rowids;
    for (const auto& entry : entries) {
        if (entry.rowid != 0) {
            positions.push_back(values.size());
            rowids.push_back(entry.rowid);
        }
        values.push_back(entry.value);
    }
    if (rowids.empty()) return values;
    std::size_t unreadable = 0;
    auto rebuilt = rebuild(rowids, unreadable);
    for (std::size_t i = 0; i < positions.size(); ++i) values[positions[i]] = std::move(rebuilt[i]);
    if (unreadable > 0)
        logger().warning("History of", serial, ":", unreadable, "stored entries could not be read; shown as empty seconds");
    return values;
}

bool LastValueContainer::visitBuffer(const std::string& serial, std::size_t maxEntries,
                                     const std::function<void(const Measurement*)>& visit,
                                     const std::function<void(std::size_t entries)>& length) const {
    // A few rows at a time: one lock of the file per batch, and never more than a batch rebuilt.
    constexpr std::size_t kBatch = 32;
    const auto entries = window(serial, maxEntries);
    if (entries.empty()) return false;
    if (length) length(entries.size());
    std::size_t unreadable = 0;
    std::vector<std::int64_t> rowids;
    for (std::size_t i = 0; i < entries.size();) {
        if (entries[i].rowid == 0) {
            visit(entries[i].value.get());
            ++i;
            continue;
        }
        rowids.clear();
        std::size_t end = i;
        while (end < entries.size() && entries[end].rowid != 0 && rowids.size() < kBatch) rowids.push_back(entries[end++].rowid);
        auto rebuilt = rebuild(rowids, unreadable);
        for (auto& second : rebuilt) {
            visit(second.get());
            second.reset();
        }
        i = end;
    }
    if (unreadable > 0)
        logger().warning("History of", serial, ":", unreadable, "stored entries could not be read; shown as empty seconds");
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
        for (auto& [serial, sequence] : _buffer) {
            while (!sequence.empty() && current - sequence.front().timestamp >= ttl_) sequence.pop_front();
        }
    }
    database_.deleteOlderThan(current - ttl_);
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
            Queue.done();
        }
        try {
            database_.flushIfDue();
        } catch (const std::exception& e) {
            logger().error(e.what());
        }
    }
}

void LastValueContainer::cleanupLoop(std::stop_token stop) {
    std::mutex sleepLock;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(sleepLock);
            wake.wait_for(lock, stop, cleanupInterval_, [] { return false; });
        }
        if (stop.stop_requested()) break;
        try {
            cleanup();
        } catch (const std::exception& e) {
            logger().error("History clean-up failed:", e.what());
        }
    }
}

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

void LastValueContainer::onDropped(const MeasurementPtr& dropped, std::size_t droppedTotal) {
    const auto current = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(dropWarningLock_);
        if (lastDropWarning_ != std::chrono::steady_clock::time_point{} && current - lastDropWarning_ < kDropWarningEvery)
            return;
        lastDropWarning_ = current;
    }
    logger().warning("Measurement queue full: dropped the oldest waiting measurement",
                     dropped ? "of " + historySerialOf(*dropped) : std::string("(none)"), "-", droppedTotal,
                     "dropped so far");
}

}  // namespace orva
