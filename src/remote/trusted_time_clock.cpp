/*
 * Answers the trusted time as the system clock plus a stored lead, so nowEpochSeconds() needs one
 * clock read and one atomic load, and no lock. refresh() turns a reading into steadyToTrusted_,
 * and takeLead() derives the lead from that; clockStepped() repeats only the second half. run()
 * drives both on the thread, sleeping in poll() until a reading is due, the clock is set or a stop
 * is asked. Until the first reading the lead is 0 and the answers are the system clock's own.
 */
#include "remote/trusted_time_clock.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>

#include "core/logger.hpp"

namespace orva {

namespace {

std::int64_t nanosecondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::int64_t nanosecondsOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A timer on the machine's clock, far in the future, that the kernel cancels when the clock is
// set: its descriptor becomes readable with ECANCELED.
bool armStepWatch(int fd) {
    itimerspec far{};
    far.it_value.tv_sec = 4102444800;  // 2100-01-01
    // TFD_TIMER_CANCEL_ON_SET takes effect only on an absolute realtime timer, hence a far date
    // and not a long interval.
    return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

}  // namespace

TrustedTimeClock::TrustedTimeClock(CurrentTime time, Options options)
    : TrustedTimeClock([time = std::move(time)](std::stop_token stop) { return time.readCurrentTime(false, stop); },
                       std::move(options)) {}

TrustedTimeClock::TrustedTimeClock(Reader reader, Options options)
    : reader_(std::move(reader)), options_(std::move(options)) {}

TrustedTimeClock::~TrustedTimeClock() { stop(); }

std::int64_t TrustedTimeClock::systemNs() const {
    return nanosecondsOf(options_.systemNow ? options_.systemNow() : std::chrono::system_clock::now());
}

std::int64_t TrustedTimeClock::steadyNs() const {
    return nanosecondsOf(options_.steadyNow ? options_.steadyNow() : std::chrono::steady_clock::now());
}

double TrustedTimeClock::nowEpochSeconds() {
    // Relaxed order is enough: the lead is a single value, and no other data is published through
    // it.
    return static_cast<double>(systemNs() + leadNs_.load(std::memory_order_relaxed)) * 1e-9;
}

void TrustedTimeClock::takeLead() {
    if (!steadyToTrusted_) return;
    // With steady 50 s, steadyToTrusted_ 1000 s and system 1047 s the offset and the lead are 3 s.
    // With system 1052 s the offset is -2 s and the lead 0.
    const std::int64_t offset = steadyNs() + *steadyToTrusted_ - systemNs();
    leadNs_.store(std::max<std::int64_t>(offset, 0), std::memory_order_relaxed);
    offset_ = static_cast<double>(offset) * 1e-9;
}

void TrustedTimeClock::refresh(std::stop_token stop) {
    std::lock_guard refreshLock(refreshMutex_);
    // Read before stateMutex_ is taken, so a slow reading does not hold up offsetSeconds() or
    // clockStepped().
    const TimeReading reading = reader_(stop);
    if (stop.stop_requested()) return;  // cut short: not a reading to trust
    std::lock_guard lock(stateMutex_);
    // Both instants belong to the same reading, so time passed since then does not distort the
    // difference.
    steadyToTrusted_ = nanosecondsOf(reading.time) - nanosecondsOf(reading.at);
    takeLead();
    // loggedOffset_ starts at 0, so a first offset of 0.4 s is not logged; later ones are compared
    // with the last one logged.
    if (std::abs(*offset_ - loggedOffset_) > 1.0) {
        loggedOffset_ = *offset_;
        char text[96];
        std::snprintf(text, sizeof text, "Trusted time offset %+.3f s from %zu servers", *offset_, reading.servers);
        logger().info(LogType::general, text);
    }
}

void TrustedTimeClock::clockStepped() {
    std::lock_guard lock(stateMutex_);
    takeLead();
}

std::optional<double> TrustedTimeClock::offsetSeconds() const {
    std::lock_guard lock(stateMutex_);
    return offset_;
}

void TrustedTimeClock::start() {
    std::lock_guard lock(threadMutex_);
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void TrustedTimeClock::run(std::stop_token stop) {
    // Declared before onStop, so the callback is gone before the descriptor it writes to is
    // closed.
    Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    Fd steps{::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)};
    if (steps.fd >= 0 && !armStepWatch(steps.fd)) {
        ::close(steps.fd);
        steps.fd = -1;
    }
    if (steps.fd < 0) logger().warning("The trusted time cannot watch the machine's clock for steps");
    const std::stop_callback onStop(stop, [&] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake.fd, &one, sizeof one);
    });
    auto nextReading = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        if (std::chrono::steady_clock::now() >= nextReading) {
            try {
                refresh(stop);
            } catch (const std::exception& e) {
                logger().error("Trusted time refresh failed:", e.what());
            }
            // Set after a failure too, so a failing reader is tried again only after the full
            // interval.
            nextReading = std::chrono::steady_clock::now() + options_.refreshInterval;
            continue;
        }
        pollfd fds[2] = {{wake.fd, POLLIN, 0}, {steps.fd, POLLIN, 0}};
        // Rounded up: 0.4 ms cut to 0 would make poll() return at once and the loop spin until the
        // reading is due.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(nextReading - std::chrono::steady_clock::now()).count();
        const int n = ::poll(fds, steps.fd >= 0 ? 2 : 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        // A time-out, an interrupted poll() and a wake-up all go back to the loop head, which
        // tests the stop and the due time.
        if (n <= 0 || fds[0].revents != 0) continue;
        if (steps.fd >= 0 && fds[1].revents != 0) {
            std::uint64_t expirations = 0;
            if (::read(steps.fd, &expirations, sizeof expirations) < 0 && errno == ECANCELED) clockStepped();
            armStepWatch(steps.fd);
        }
    }
}

void TrustedTimeClock::stop() {
    // run() does not take threadMutex_, so joining under it cannot deadlock. request_stop() runs
    // onStop, whose write ends the poll().
    std::lock_guard lock(threadMutex_);
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

}  // namespace orva
