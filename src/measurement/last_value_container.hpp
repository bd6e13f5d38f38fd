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
//                         window(serial, seconds)        the newest seconds, visited as often as
//                                                        wanted
//                         serials()                      serials that have a history
//
// In memory each second of a history is its time and the identifier of its row in the file: an
// hour of a meter costs 56 KB. A second's measurement is kept only until its row is committed (a
// few seconds; for good when the write failed); readers get older ones rebuilt from their rows.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "measurement/history_database.hpp"
#include "measurement/history_window.hpp"
#include "measurement/last_value_container_clock.hpp"
#include "measurement/last_value_container_queue.hpp"
#include "measurement/last_value_container_record.hpp"

namespace orva {

class LastValueContainer {
public:
    struct Options {
        std::filesystem::path databasePath;   // the service uses basePath()/"buffer.db"
        std::shared_ptr<TrustedClock> clock;  // null: the machine's UTC clock
        double ttl = 3600.0;                  // age in seconds at which entries go
        std::chrono::duration<double> cleanupInterval{3600.0};
        std::size_t queueCapacity = LastValueQueue<MeasurementPtr>::kDefaultCapacity;
        HistoryDatabase::Options database{};
        bool startThreads = true;  // tests drive consume/cleanup by hand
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
    // The seconds of get_allBuffer(serial, maxEntries) as they are now, each rebuilt from its row
    // only while a visit looks at it; null when the serial has no history. The window reads the
    // file of this store and must not outlive it.
    std::unique_ptr<HistoryWindow> window(const std::string& serial, std::size_t maxEntries) const;
    // The seconds of window(serial, maxEntries) handed to `visit` one by one; `length`, when given,
    // is told their number first. False when the serial has no history.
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
    class StoredWindow;

    // One second of a history.
    struct Second {
        double timestamp;
        // > 0: its row in the file; 0: an empty second; kHeld: its measurement is held.
        std::int64_t row;
    };
    static constexpr std::int64_t kHeld = -1;

    struct MeterHistory {
        std::deque<Second> seconds;
        // Seconds dropped from the front so far: seconds[i] is the meter's second number
        // dropped + i, which names it as long as it is kept.
        std::uint64_t dropped = 0;
        // Measurements whose row is not committed, by second number: until the commit, or for
        // good when the write failed.
        std::map<std::uint64_t, MeasurementPtr> held;
    };

    void load();
    void consume(const MeasurementPtr& measurement);
    void consumerLoop(std::stop_token stop);
    void cleanupLoop(std::stop_token stop);
    MeterHistory& historyLocked(const std::string& serial);
    void onCommitted(std::vector<CommittedRow>&& rows);
    void onDropped(const MeasurementPtr& dropped, std::size_t droppedTotal);

    const std::shared_ptr<TrustedClock> clock_;
    const double ttl_;
    const std::chrono::duration<double> cleanupInterval_;

    mutable std::mutex lastvalLock_;
    std::unordered_map<std::string, MeasurementPtr> _lastval;
    std::unordered_set<std::string> gone_;  // serials whose latest value is a disconnect marker

    // The oldest second of each window still open: the file keeps the rows a window may yet
    // read, so a clean-up meanwhile removes its seconds from memory only. Taken inside _lock.
    mutable std::mutex windowsLock_;
    mutable std::multiset<double> openWindows_;

    mutable std::mutex _lock;  // guards _buffer and order_; never held with the file's lock
    std::unordered_map<std::string, MeterHistory> _buffer;
    std::vector<std::string> order_;

    HistoryDatabase database_;

    std::mutex dropWarningLock_;
    std::chrono::steady_clock::time_point lastDropWarning_{};

    std::mutex shutdownLock_;
    std::jthread cleanupThread_;
    std::jthread consumerThread_;
};

}  // namespace orva
