#pragma once
// The clients' requests to copy meter files into the store: one queue per meter, drained in
// order by one worker thread of that meter. However many requests wait, a meter costs one
// thread, and only the request being copied holds a database connection; a worker ends when
// its queue is empty.
//
// A request that cannot be served because its meter is gone is not dropped: it and the rest of
// its meter's queue wait, without a thread, until resume() (the meter is back).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "autodownload/flight_registry.hpp"
#include "files/device_file.hpp"

namespace orva {

class StoreRequestQueue {
public:
    struct Entry {
        DeviceFile file;
        bool force = false;
        std::shared_ptr<FlightRegistry::Claim> claim;  // the file's place while it waits and is copied
    };
    enum class Outcome {
        Done,  // copied, or failed for good: the next entry follows
        Hold,  // not done, the meter cannot be served now: the entry heads its queue until resume()
    };
    using Runner = std::function<Outcome(const std::string& serial, const Entry& entry, std::stop_token stop)>;

    explicit StoreRequestQueue(Runner run);
    ~StoreRequestQueue();
    StoreRequestQueue(const StoreRequestQueue&) = delete;
    StoreRequestQueue& operator=(const StoreRequestQueue&) = delete;

    // False once stopping: the entry is not kept.
    bool push(const std::string& serial, Entry entry);
    // The meter is back: its held queue is drained again.
    void resume(const std::string& serial);
    // Entries of the meter not taken up yet.
    std::size_t waiting(const std::string& serial) const;
    std::size_t runningWorkers() const;
    // Stops the workers (the entry being copied ends at its next turn) and joins them.
    void stop();

private:
    struct Meter {
        std::deque<Entry> entries;
        std::jthread worker;
        bool running = false;
        bool held = false;
        // Counts resume() calls: a meter that came back while an entry failed for its loss is not held.
        std::uint64_t resumes = 0;
    };
    // Starts the meter's worker unless one runs or the queue waits for its meter; returns a
    // finished worker for the caller to join outside the lock.
    std::jthread startLocked(const std::string& serial, Meter& meter);
    void drain(const std::string& serial, std::stop_token stop);

    Runner run_;
    mutable std::mutex mutex_;
    std::map<std::string, Meter> meters_;
    bool stopping_ = false;
};

}  // namespace orva
