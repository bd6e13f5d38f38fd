/*
 * Works out the current time as the latest of the accepted NTP reply, the meters' clocks when
 * asked for, and the local clock. One detached thread per server leaves its reply on a shared
 * board; the replies are then filtered by how well their offsets agree, and the latest one left
 * counts. Meter clocks carry no zone, so they are turned into UTC before they are compared.
 */
#include "remote/current_time.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/constants.hpp"
#include "core/logger.hpp"
#include "device/connected_devices.hpp"
#include "device/device.hpp"
#include "link/exceptions.hpp"

namespace orva {

namespace {

using SystemClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

// Replies that came just before the deadline are still collected.
constexpr auto kCollectGrace = std::chrono::milliseconds(50);

// Owned jointly by the waiting caller and the detached query threads, so a thread that ends late
// still writes into live memory. There is one result slot per server, and done also counts queries
// that failed; the mutex guards both.
struct QueryBoard {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::vector<std::optional<NtpReply>> results;
    std::size_t done = 0;
};

std::string seconds3(double s, bool sign) {
    char text[64];
    std::snprintf(text, sizeof text, sign ? "%+.3f" : "%.3f", s);
    return text;
}

}  // namespace

CurrentTimeSettings CurrentTimeSettings::fromBuild() {
    CurrentTimeSettings s;
    s.servers = ntpServers();
    return s;
}

CurrentTime::CurrentTime(CurrentTimeSettings settings) : settings_(std::move(settings)) {}

SystemClock::time_point CurrentTime::localNow() const {
    return settings_.localClock ? settings_.localClock() : SystemClock::now();
}

std::vector<NtpReply> CurrentTime::queryServers(std::stop_token stop) const {
    const std::size_t n = settings_.servers.size();
    if (n == 0) return {};
    auto board = std::make_shared<QueryBoard>();
    board->results.resize(n);
    // One deadline for all servers, so their number does not multiply the wait: with the default
    // time-out it ends after about 1350 ms at most, grace included.
    const auto deadline = SteadyClock::now() + settings_.replyTimeout;
    std::size_t started = 0;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            // A query blocked in name resolution past the deadline is left to end on its own:
            // it shares only the board.
            std::thread([board, i, server = settings_.servers[i], deadline, clock = settings_.localClock,
                         lookup = settings_.addressLookup] {
                std::optional<NtpReply> reply;
                // An exception leaving the thread's function would end the process; caught here,
                // it leaves the slot empty and the query still counts as done.
                try {
                    reply = queryNtpServer(server, deadline, clock, lookup);
                } catch (...) {
                }
                OPENSSL_thread_stop();  // the random bits' state of this thread
                {
                    std::lock_guard lock(board->mutex);
                    board->results[i] = std::move(reply);
                    ++board->done;
                }
                board->cv.notify_all();
            }).detach();
            // A thread that failed to start never raises done, so it must not be waited for; with
            // none started the wait below returns at once.
            ++started;
        } catch (const std::exception& e) {
            logger().error("NTP query of", settings_.servers[i], "not started:", e.what());
        }
    }
    std::unique_lock lock(board->mutex);
    board->cv.wait_until(lock, stop, deadline + kCollectGrace, [&] { return board->done >= started; });
    std::vector<NtpReply> replies;
    for (const auto& r : board->results)
        if (r) replies.push_back(*r);
    return replies;
}

// Offsets 0.1, 0.2 and 7200 s have the median 0.2, so 7200 is dropped and 0.2 is chosen. Two
// replies skip the median: of 0.1 and 7200, the latter is refused as a lone step and 0.1 counts
// alone.
NtpChoice CurrentTime::chooseReply(const std::vector<NtpReply>& replies) {
    NtpChoice choice;
    std::vector<NtpReply> kept = replies;
    if (kept.size() >= 3) {
        std::vector<double> offsets;
        for (const auto& r : kept) offsets.push_back(r.offsetSeconds);
        std::sort(offsets.begin(), offsets.end());
        const std::size_t m = offsets.size() / 2;
        const double median = offsets.size() % 2 == 1 ? offsets[m] : (offsets[m - 1] + offsets[m]) / 2.0;
        std::erase_if(kept, [&](const NtpReply& r) { return std::abs(r.offsetSeconds - median) > kAgreementSeconds; });
    }
    for (const auto& r : kept) {
        if (r.offsetSeconds > kLargestLoneStepSeconds) {
            // The count includes the reply itself, so two means one other server within a second
            // of it.
            const auto agreeing = std::count_if(kept.begin(), kept.end(), [&](const NtpReply& other) {
                return std::abs(other.offsetSeconds - r.offsetSeconds) <= kAgreementSeconds;
            });
            if (agreeing < 2) {
                choice.refusedStep = std::max(choice.refusedStep.value_or(r.offsetSeconds), r.offsetSeconds);
                continue;
            }
        }
        ++choice.agreeing;
        // The largest offset wins, as it gives the latest time; on a tie the earlier server's
        // reply stays.
        if (!choice.reply || r.offsetSeconds > choice.reply->offsetSeconds) choice.reply = r;
    }
    return choice;
}

NtpChoice CurrentTime::get_ntp_time(std::stop_token stop) const {
    NtpChoice choice = chooseReply(queryServers(stop));
    if (choice.refusedStep)
        logger().warning("Trusted time step of " + seconds3(*choice.refusedStep, false) +
                         " s not taken: fewer than two servers agree");
    return choice;
}

std::optional<SystemClock::time_point> CurrentTime::meterClockToUtc(const MeterDateTime& clock,
                                                                    SystemClock::time_point reference) {
    std::tm base{};
    base.tm_year = clock.year - 1900;
    base.tm_mon = clock.month - 1;
    base.tm_mday = clock.day;
    base.tm_hour = clock.hour;
    base.tm_min = clock.minute;
    base.tm_sec = clock.second;
    std::optional<SystemClock::time_point> best;
    // Standard and summer time in turn: at the autumn fold both read the same, and the one
    // nearer our own clock is the meter's.
    for (const int dst : {0, 1}) {
        std::tm t = base;
        t.tm_isdst = dst;
        const std::time_t v = std::mktime(&t);
        // mktime normalises fields that do not fit the requested flag, so a changed flag, hour,
        // minute or day means the reading does not exist in that form.
        if (v == static_cast<std::time_t>(-1) || t.tm_isdst != dst || t.tm_hour != base.tm_hour ||
            t.tm_min != base.tm_min || t.tm_mday != base.tm_mday)
            continue;
        const auto candidate = SystemClock::from_time_t(v);
        const auto distance = [&](SystemClock::time_point p) { return p > reference ? p - reference : reference - p; };
        // In a zone at UTC+1, and UTC+2 in summer, a fold reading of 02:30 is 01:30 UTC or 00:30
        // UTC. With the reference at 00:40 UTC these are 50 and 10 minutes off, so summer time is
        // taken; equal distances keep standard time, tried first.
        if (!best || distance(candidate) < distance(*best)) best = candidate;
    }
    // Neither form fits, as with an hour skipped in spring, so the C library decides.
    if (!best) {
        std::tm t = base;
        t.tm_isdst = -1;
        const std::time_t v = std::mktime(&t);
        if (v != static_cast<std::time_t>(-1)) best = SystemClock::from_time_t(v);
    }
    return best;
}

TimeReading CurrentTime::readCurrentTime(bool includeDevicesTime, std::stop_token stop) const {
    const NtpChoice ntp = get_ntp_time(stop);
    std::optional<TimeReading> best;
    if (ntp.reply) best = TimeReading{ntp.reply->transmit, ntp.reply->receivedAt, 0};
    if (includeDevicesTime) {
        ConnectedDevices& registry = settings_.registry != nullptr ? *settings_.registry : ConnectedDevices::instance();
        // A copy: meters come and go while their clocks are read.
        for (const auto& entry : registry.get_devices()) {
            const auto meter = std::dynamic_pointer_cast<Device>(entry);
            if (!meter) continue;  // the weather station has no clock to ask
            try {
                const auto clock = meter->connection()->getDeviceTime();
                const auto utc = clock ? meterClockToUtc(*clock, localNow()) : std::nullopt;
                if (!utc) {
                    logger().warning("The clock of meter " + meter->serial +
                                     " could not be read; left out of the current time");
                    continue;
                }
                if (!best || *utc > best->time) best = TimeReading{*utc, SteadyClock::now(), 0};
            } catch (const Disconnected&) {
                logger().warning("Meter " + meter->serial +
                                 " went while its clock was read; left out of the current time");
            } catch (const std::exception& e) {
                logger().warning("The clock of meter " + meter->serial + " could not be read (" + e.what() +
                                 "); left out of the current time");
            }
        }
    }
    // The local clock is the floor, so there is a result even when no server or meter answered.
    const auto local = localNow();
    const auto at = SteadyClock::now();
    if (!best || local > best->time) best = TimeReading{local, at, 0};
    // Set last because each replacement above starts from zero; the count stands even when a meter
    // or the local clock won.
    best->servers = ntp.agreeing;
    return *best;
}

SystemClock::time_point CurrentTime::getCurrentTime(bool includeDevicesTime) const {
    return readCurrentTime(includeDevicesTime).time;
}

}  // namespace orva
