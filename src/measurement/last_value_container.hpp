#pragma once
// LastValueContainer: each meter's latest measurement and its per-second history of about one
// hour, in memory and mirrored in "buffer.db" so that it survives a restart.
//
// Entry points, by caller:
//   meter polling loop    Queue.put(measurement)         every second (never blocks)
//                         putBuffer(nullptr, serial)     one empty entry per second an overrunning
//                                                        poll step lost
//                         deviceConnected(serial)        at every start of the loop: fills the
//                                                        gap since the newest entry
//   device object         set(serial, placeholder)       when created
//                         markDisconnected(serial, m)    when the meter goes: readers see it gone
//                                                        at once, and no measurement still
//                                                        queued makes it look connected again
//   weather station       Queue.put(measurement)
//   request handlers      at(serial) / get(serial)       latest measurement; std::out_of_range
//                                                        when the serial has none
//                         get_allBuffer(serial)          history, oldest first, null = empty second
//                         serials()                      serials that have a history

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "measurement/history_database.hpp"
#include "measurement/last_value_container_clock.hpp"
#include "measurement/last_value_container_queue.hpp"
#include "measurement/last_value_container_record.hpp"

namespace orva {

class LastValueContainer {
public:
    struct Options {
        std::filesystem::path databasePath;                  // the service uses basePath()/"buffer.db"
        std::shared_ptr<TrustedClock> clock;                 // null: the machine's UTC clock
        double ttl = 3600.0;                                 // age in seconds at which entries go
        std::chrono::duration<double> cleanupInterval{3600.0};
        std::size_t queueCapacity = LastValueQueue<MeasurementPtr>::kDefaultCapacity;
        // Newest entries per meter kept as ready measurements. Older ones, once committed, are
        // kept as their row of the file and rebuilt from it when read, so an hour of 50 meters
        // stays small and a restart need not parse the whole file. A ready measurement of a
        // meter that sends full spectra holds about 20 KB: ten seconds of 20 meters cost 4 MB,
        // a minute cost 25 MB.
        std::size_t readyEntries = 10;
        HistoryDatabase::Options database{};
        bool startThreads = true;                            // tests drive consume/cleanup by hand
    };

    using Queue_t = LastValueQueue<MeasurementPtr>;

    explicit LastValueContainer(Options options);
    ~LastValueContainer();  // shutdown()

    LastValueContainer(const LastValueContainer&) = delete;
    LastValueContainer& operator=(const LastValueContainer&) = delete;

    // The process-wide store on basePath()/"buffer.db", created by its first user. It is never
    // destroyed; the service calls shutdown() on its way out so the last rows reach the file.
    static LastValueContainer& instance();
    // Plugs the trusted current time into the process-wide store (before or after creation).
    static void useClock(std::shared_ptr<TrustedClock> clock);

    // New measurements; the consumer thread files each under its serial.
    Queue_t Queue;

    // Latest measurement of a serial; std::out_of_range when it has none.
    MeasurementPtr at(const std::string& serial) const;
    MeasurementPtr get(const std::string& serial) const { return at(serial); }
    MeasurementPtr operator[](const std::string& serial) const { return at(serial); }
    // Null when the serial has no latest value.
    MeasurementPtr find(const std::string& serial) const;

    // Makes `measurement` the latest value at once, without a history entry. A disconnect
    // marker goes the way of markDisconnected().
    void set(const std::string& serial, MeasurementPtr measurement);
    // Stores the marker as the latest value at once; measurements of that serial consumed
    // afterwards join the history but no longer replace the marker, until the meter connects
    // again (deviceConnected, or a new placeholder through set()).
    void markDisconnected(const std::string& serial, MeasurementPtr marker);

    // Appends one history entry (null: an empty second) stamped `timestamp`, or now.
    void putBuffer(MeasurementPtr value, const std::string& serial, std::optional<double> timestamp = std::nullopt);
    // Clean-up, then one empty entry per whole second since the serial's newest entry.
    void deviceConnected(const std::string& serial);
    // The history oldest first (null: an empty second), followed by one empty entry for each
    // whole second since the newest entry, so one second of wall time is one entry.
    std::vector<MeasurementPtr> get_allBuffer(const std::string& serial) const;
    // The same, cut to its newest `maxEntries` entries before anything is built, so that a
    // history request costs no more than its window, also after a jump of the clock.
    std::vector<MeasurementPtr> get_allBuffer(const std::string& serial, std::size_t maxEntries) const;
    // The same entries as get_allBuffer(serial, maxEntries), handed to `visit` one by one, oldest
    // first (null: an empty second). Entries rebuilt from the file are read a few at a time and
    // live only for their visit, so reading an hour costs no more memory than a few seconds.
    // `length`, when given, is told the number of entries before the first visit. False when the
    // serial has no history.
    bool visitBuffer(const std::string& serial, std::size_t maxEntries,
                     const std::function<void(const Measurement*)>& visit,
                     const std::function<void(std::size_t entries)>& length = {}) const;
    // Serials with a history (also one whose entries all aged out), in the order they came.
    std::vector<std::string> serials() const;

    // Drops entries that have reached `ttl`, in memory and in the file. Throws file errors.
    void cleanup();
    // Waits until every queued measurement has been filed; false on time-out.
    bool waitIdle(std::chrono::milliseconds timeout);
    // Commits history rows still waiting for their batch.
    bool flush() { return database_.flush(); }
    // Stops both threads, files what is queued and commits. Idempotent.
    void shutdown();

    double now() const { return clock_->nowEpochSeconds(); }
    HistoryDatabase& database() { return database_; }

private:
    struct Entry {
        double timestamp;
        MeasurementPtr value;                // the measurement while it is ready
        std::shared_ptr<HistoryRowRef> row;  // its row in the file; both null: an empty second
    };

    // A window of a history as it stands: ready measurements, and rows (by identifier) to rebuild.
    struct WindowEntry {
        MeasurementPtr value;
        std::int64_t rowid = 0;  // non-zero: rebuild the entry from this row
    };
    std::vector<WindowEntry> window(const std::string& serial, std::size_t maxEntries) const;
    // Rebuilds the entries of `rowids` from the file; an unreadable one counts in `unreadable`.
    std::vector<MeasurementPtr> rebuild(const std::vector<std::int64_t>& rowids, std::size_t& unreadable) const;

    void load();
    void consume(const MeasurementPtr& measurement);
    void consumerLoop(std::stop_token stop);
    void cleanupLoop(std::stop_token stop);
    std::deque<Entry>& sequenceLocked(const std::string& serial);
    void onDropped(const MeasurementPtr& dropped, std::size_t droppedTotal);

    const std::shared_ptr<TrustedClock> clock_;
    const double ttl_;
    const std::size_t readyEntries_;
    const std::chrono::duration<double> cleanupInterval_;

    mutable std::mutex lastvalLock_;
    std::unordered_map<std::string, MeasurementPtr> _lastval;
    std::unordered_set<std::string> gone_;  // serials whose latest value is a disconnect marker

    mutable std::mutex _lock;  // guards _buffer and order_; never held with the file's lock
    std::unordered_map<std::string, std::deque<Entry>> _buffer;
    std::vector<std::string> order_;

    HistoryDatabase database_;

    std::mutex dropWarningLock_;
    std::chrono::steady_clock::time_point lastDropWarning_{};

    std::mutex shutdownLock_;
    std::jthread cleanupThread_;
    std::jthread consumerThread_;
};

}  // namespace orva
