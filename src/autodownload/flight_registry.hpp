#pragma once
// Which meter files are being copied into the store, or are queued to be: a file (meter serial,
// meter path, creation time) has at most one claim, so no two transfers ever append to its copy.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

#include "files/device_file.hpp"

namespace orva {

class FlightRegistry {
public:
    // serial, meter path, creation time as "%Y-%m-%d %H:%M:%S"
    using Key = std::tuple<std::string, std::string, std::string>;

    // Holds a file's place until the last copy of it is gone.
    class Claim {
    public:
        Claim(FlightRegistry& owner, Key key) : owner_(owner), key_(std::move(key)) {}
        ~Claim();
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;

    private:
        FlightRegistry& owner_;
        Key key_;
    };

    static Key keyOf(const std::string& serial, const DeviceFile& file);

    // None when the file is claimed already. The registry must outlive its claims.
    std::shared_ptr<Claim> claim(const Key& key);
    bool inFlight(const Key& key) const;

private:
    mutable std::mutex mutex_;
    std::set<Key> claimed_;
};

}  // namespace orva
