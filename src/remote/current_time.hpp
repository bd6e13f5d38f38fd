#pragma once
// The trusted current time: never earlier than the NTP servers' time, the connected meters'
// clocks (when asked for) and the machine's own clock. All four servers are asked at once, each
// within the reply time-out. One wrong server cannot move the time: among three or more replies
// those far from their median are dropped, and a forward step beyond the history window is taken
// only when two servers agree on it. Comparisons are in UTC, so a meter's local clock is read in
// the machine's zone, with the hour of an autumn fold chosen closest to the machine's clock.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "link/connection_helper.hpp"
#include "remote/current_time_ntp.hpp"

namespace orva {

class ConnectedDevices;

struct CurrentTimeSettings {
    std::vector<std::string> servers;  // "host[:port]", asked in this order
    std::chrono::milliseconds replyTimeout{1300};
    std::function<std::chrono::system_clock::time_point()> localClock;  // none: the machine's clock
    ConnectedDevices* registry = nullptr;                               // none: the process-wide one
    AddressLookup addressLookup;                                        // none: the system's resolver

    // The build's four servers.
    static CurrentTimeSettings fromBuild();
};

// A time and the moment (on the steady clock) at which it held.
struct TimeReading {
    std::chrono::system_clock::time_point time;
    std::chrono::steady_clock::time_point at;
    std::size_t servers = 0;  // server replies that counted
};

// Which reply counts among valid ones.
struct NtpChoice {
    std::optional<NtpReply> reply;      // none: no reply counts
    std::size_t agreeing = 0;           // replies left after dropping the outliers
    std::optional<double> refusedStep;  // a lone forward step not taken, in seconds
};

class CurrentTime {
public:
    static constexpr double kAgreementSeconds = 1.0;
    static constexpr double kLargestLoneStepSeconds = 3600.0;  // the history window

    explicit CurrentTime(CurrentTimeSettings settings = CurrentTimeSettings::fromBuild());

    // The valid replies, in server order; returns by the reply time-out or when `stop` is asked.
    std::vector<NtpReply> queryServers(std::stop_token stop = {}) const;
    static NtpChoice chooseReply(const std::vector<NtpReply>& replies);
    // The reply that counts now, none when none does.
    NtpChoice get_ntp_time(std::stop_token stop = {}) const;

    std::chrono::system_clock::time_point getCurrentTime(bool includeDevicesTime = true) const;
    TimeReading readCurrentTime(bool includeDevicesTime, std::stop_token stop = {}) const;

    // A meter's clock (local, no zone) as a UTC time, the fold's hour closest to `reference`.
    static std::optional<std::chrono::system_clock::time_point> meterClockToUtc(
        const MeterDateTime& clock, std::chrono::system_clock::time_point reference);

private:
    std::chrono::system_clock::time_point localNow() const;

    CurrentTimeSettings settings_;
};

}  // namespace orva
