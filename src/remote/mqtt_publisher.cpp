/*
 * Publishes messages over one broker connection that a network thread opens, serves and reopens
 * after growing pauses. publish() may be called from other threads: it hands a message straight to
 * the library when connected with nothing waiting and room in flight, and otherwise queues it for
 * drainQueue(). mutex_ guards the connection flag, the queue and the drop counts, inFlightMutex_
 * the messages not yet reported written, and stateMutex_ the first outcome and the last result
 * code. Where two are held, mutex_ is taken before inFlightMutex_.
 */
#include "remote/mqtt_publisher.hpp"

#include <mosquitto.h>

#include <algorithm>

#include "core/json.hpp"
#include "core/stoppable_sleep.hpp"

namespace orva {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest the loop waits for the socket: how soon it sees a stop or its answer deadline.
constexpr milliseconds kLoopWait{500};
// How long an orderly DISCONNECT may take at the end.
constexpr milliseconds kDisconnectWait{1000};

// Time left, held between 0 and 500 ms: 3200 ms left gives 500, 120 gives 120, and a deadline
// already past gives 0 rather than a negative wait.
milliseconds until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return std::clamp(left, milliseconds(0), kLoopWait);
}

}  // namespace

// The first pause is at least 1 ms because doubling zero would stay zero, and the longest is never
// below the first.
ReconnectBackoff::ReconnectBackoff(milliseconds first, milliseconds most)
    : first_(std::max(first, milliseconds(1))), most_(std::max(most, first_)), next_(first_) {}

milliseconds ReconnectBackoff::next() {
    const milliseconds pause = next_;
    // With 1000 ms first and 5000 ms at most, the pauses are 1000, 2000, 4000, 5000 and then 5000
    // again.
    next_ = std::min(next_ * 2, most_);
    return pause;
}

MqttPublisher::MqttPublisher(MqttBrokerSettings settings, MqttPublisherOptions options)
    : settings_(std::move(settings)),
      options_(options),
      log_(options.log != nullptr ? *options.log : logger()),
      backoff_(options.firstRetry, options.longestRetry),
      queue_(options.queue) {
    log_.info("creating mqtt publisher");
    MosquittoClient::Callbacks callbacks;
    // Callbacks run inside loop() on the network thread; they only note what happened.
    callbacks.onConnect = [this](int rc) { connack_ = rc; };
    callbacks.onDisconnect = [this](int) { sessionClosed_ = true; };
    callbacks.onPublish = [this](int) {
        std::lock_guard lock(inFlightMutex_);
        ++written_;
        // answered() empties the list for a new session, so a report may find no entry left to
        // take off.
        if (inFlight_.empty()) return;
        // Entries are taken off in the order they were handed over, which keeps the byte sum equal
        // to the sizes still listed.
        inFlightBytes_ -= inFlight_.front();
        inFlight_.pop_front();
    };
    client_ = std::make_unique<MosquittoClient>(std::move(callbacks));
    client_->setCredentials(settings_.username, settings_.password);
    if (settings_.ssl) {
        client_->setTls(settings_.tls);
    } else if (!settings_.password.empty()) {
        log_.warning("MQTT password is sent without TLS to " + settings_.endpoint());
    }
    // Started last, because run() uses the client, its credentials and its TLS settings at once.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

MqttPublisher::~MqttPublisher() { close(); }

void MqttPublisher::close() {
    {
        std::lock_guard lock(mutex_);
        // Set before the thread is stopped, so messages that arrive from here on are discarded
        // instead of queued. Calling close() again does no harm, as a joined thread is no longer
        // joinable.
        closed_ = true;
    }
    thread_.request_stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MqttPublisher::run(std::stop_token stop) {
    bool firstAttempt = true;
    while (!stop.stop_requested()) {
        // Notes of the previous session are wiped before connecting; a leftover sessionClosed_
        // would end the new session after its first loop.
        connack_.reset();
        sessionClosed_ = false;
        client_->keepErrorRecords(true);
        const int rc = client_->connectAsync(settings_.host, settings_.port, options_.keepAliveSeconds);
        if (firstAttempt) {
            log_.info("mqtt publisher created on " + settings_.endpoint() + " with result " + std::to_string(rc));
            firstAttempt = false;
        }
        if (rc == MOSQ_ERR_SUCCESS) {
            runSession(stop);
        } else {
            attemptFailed(MosquittoClient::errorText(rc, client_->lastSystemError()));
        }
        if (stop.stop_requested()) break;
        // A successful login has reset the backoff, so a lost connection is retried after the
        // shortest pause, while failed or refused attempts wait longer each time.
        pauseBeforeRetry(stop, backoff_.next());
    }
}

void MqttPublisher::runSession(std::stop_token stop) {
    const auto deadline = Clock::now() + options_.answerTimeout;
    bool hasAnswer = false;
    for (;;) {
        const int rc = client_->loop(hasAnswer ? kLoopWait : until(deadline));
        // Read right after loop(), before another call can change it.
        const int systemError = client_->lastSystemError();
        // Looked at before the end of the session: a broker may refuse and close within one loop()
        // call, and that must count as an answer, not as a failed attempt.
        if (connack_) {
            hasAnswer = true;
            answered(*connack_);
            connack_.reset();
        }
        if (rc != MOSQ_ERR_SUCCESS || sessionClosed_) {
            if (!hasAnswer) {
                std::string why = MosquittoClient::errorText(rc, systemError);
                if (const std::string record = client_->lastErrorRecord(); !record.empty()) why += " (" + record + ")";
                attemptFailed(why);
            } else {
                endSession(rc, systemError);
            }
            return;
        }
        {
            // The loop may have reported messages as written, so queued ones may now have room.
            std::lock_guard lock(mutex_);
            drainQueue();
        }
        if (stop.stop_requested()) {
            disconnectInOrder();
            return;
        }
        if (!hasAnswer && Clock::now() >= deadline) {
            log_.error(kMqttTimeoutText);
            // The timeout counts as the first failure of a series, so the failed attempts after it
            // are logged as information only.
            failureReported_ = true;
            markFirstOutcome();
            // The next attempt closes this socket; the broker gets no DISCONNECT it never asked
            // for.
            return;
        }
    }
}

void MqttPublisher::answered(int reasonCode) {
    {
        std::lock_guard lock(stateMutex_);
        connResult_ = reasonCode;
    }
    if (reasonCode == 0) {
        log_.info("Connected successfully \u2705");
        client_->keepErrorRecords(false);
        backoff_.reset();
        failureReported_ = false;
        {
            // Messages of the lost session may never be reported written, and their entries would
            // take up room for good. They go before setConnected(true), which drains the queue and
            // adds new ones.
            std::lock_guard lock(inFlightMutex_);
            inFlight_.clear();
            inFlightBytes_ = 0;
        }
        setConnected(true);
    } else {
        log_.error("Connection failed with result code " + MosquittoClient::connackName(reasonCode));
    }
    // Comes after the result and the connected flag are set, so a thread woken in
    // waitForFirstAnswer() sees both.
    markFirstOutcome();
}

void MqttPublisher::endSession(int rc, int systemError) {
    bool wasConnected = false;
    {
        std::lock_guard lock(mutex_);
        wasConnected = connected_;
        connected_ = false;
    }
    // A refused login never set the flag and was logged in answered(), so it gets no second line
    // here.
    if (wasConnected) {
        log_.warning("MQTT connection to " + settings_.endpoint() +
                     " lost: " + MosquittoClient::errorText(rc, systemError));
    }
}

void MqttPublisher::attemptFailed(const std::string& why) {
    // The first failure of a series is a warning; the retries that follow repeat it quietly.
    const std::string text = "MQTT connection to " + settings_.endpoint() + " failed: " + why;
    if (failureReported_) {
        log_.info(text);
    } else {
        log_.warning(text);
        failureReported_ = true;
    }
    markFirstOutcome();
}

void MqttPublisher::disconnectInOrder() {
    // From here publish() queues instead of handing over, so nothing new enters the closing
    // session.
    setConnected(false);
    if (client_->disconnect() != MOSQ_ERR_SUCCESS) return;
    const auto deadline = Clock::now() + kDisconnectWait;
    // The loop has to keep running for the DISCONNECT to go out; it ends when the callback notes
    // the close, on an error or after a second.
    while (!sessionClosed_ && Clock::now() < deadline) {
        if (client_->loop(until(deadline)) != MOSQ_ERR_SUCCESS) break;
    }
}

void MqttPublisher::setConnected(bool connected) {
    std::lock_guard lock(mutex_);
    connected_ = connected;
    // Drained under the same lock that sets the flag, so waiting messages go out ahead of any new
    // publish().
    if (connected) drainQueue();
}

void MqttPublisher::markFirstOutcome() {
    {
        std::lock_guard lock(stateMutex_);
        if (firstOutcome_) return;
        firstOutcome_ = true;
    }
    stateChanged_.notify_all();
}

void MqttPublisher::pauseBeforeRetry(std::stop_token stop, milliseconds pause) { sleepUnlessStopped(pause, stop); }

bool MqttPublisher::waitForFirstAnswer(milliseconds timeout) {
    {
        std::unique_lock lock(stateMutex_);
        // The predicate makes an outcome that came before the call count, so the wait then ends at
        // once. A refused login also ends it, and the result is then false.
        stateChanged_.wait_for(lock, timeout, [this] { return firstOutcome_; });
    }
    return isConnected();
}

bool MqttPublisher::isConnected() const {
    std::lock_guard lock(mutex_);
    return connected_;
}

std::optional<int> MqttPublisher::connResult() const {
    std::lock_guard lock(stateMutex_);
    return connResult_;
}

void MqttPublisher::send(const ChannelMessage& data, const std::string& channel) { publish(data.data, channel); }

void MqttPublisher::publish(std::string_view msg, const std::string& topic) {
    MqttMessage message{topic, std::string(msg)};
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Going direct only past an empty queue keeps the messages in order.
    if (connected_ && queue_.empty() && roomInFlight(message.bytes())) {
        // A refused message is dropped, as trying again would not help it; only a missing
        // connection sends it on to the queue.
        if (handOver(message) != HandOver::notConnected) return;
    }
    noteDrops(queue_.push(std::move(message)));
}

MqttPublisher::HandOver MqttPublisher::handOver(const MqttMessage& message) {
    {
        // Counted before the library may write it, so its "written" can never come first.
        std::lock_guard lock(inFlightMutex_);
        inFlight_.push_back(message.bytes());
        inFlightBytes_ += message.bytes();
    }
    const int rc = client_->publish(message.topic, message.payload);
    if (rc == MOSQ_ERR_SUCCESS) {
        ++handedOver_;
        return HandOver::sent;
    }
    {
        std::lock_guard lock(inFlightMutex_);
        // Callers hold mutex_, so no other message was added since and the last entry is this one.
        inFlightBytes_ -= inFlight_.back();
        inFlight_.pop_back();
    }
    if (rc == MOSQ_ERR_NO_CONN) return HandOver::notConnected;
    notePublishError(message.topic, rc);
    return HandOver::refused;
}

bool MqttPublisher::roomInFlight(std::size_t bytes) {
    std::lock_guard lock(inFlightMutex_);
    // A message larger than the whole byte limit still goes when nothing is in flight, or it would
    // block the queue forever. Otherwise, with a limit of 1000 bytes and 900 in flight, 100 more
    // fit and 101 wait.
    return inFlight_.empty() ||
           (inFlight_.size() < options_.inFlightMessages && inFlightBytes_ + bytes <= options_.inFlightBytes);
}

void MqttPublisher::drainQueue() {
    while (connected_ && !queue_.empty() && roomInFlight(queue_.front().bytes())) {
        // The caller holds mutex_. Without a connection the front message stays for the next
        // session; a refused one is popped like a sent one, so it cannot hold up the rest.
        if (handOver(queue_.front()) == HandOver::notConnected) return;
        queue_.pop();
    }
}

void MqttPublisher::noteDrops(std::size_t count) {
    if (count == 0) return;
    dropped_ += count;
    dropsUnreported_ += count;
    const auto now = Clock::now();
    // Drops within the interval are added up for the next warning: 3 are reported at once, 5 more
    // soon after are not, and 1 after the interval is reported as 6.
    if (lastDropReport_ && now - *lastDropReport_ < options_.dropWarningInterval) return;
    log_.warning("MQTT queue full (" + std::to_string(options_.queue.messages) + " messages or " +
                 std::to_string(options_.queue.bytes) + " bytes): dropped the " + std::to_string(dropsUnreported_) +
                 " oldest");
    dropsUnreported_ = 0;
    lastDropReport_ = now;
}

void MqttPublisher::notePublishError(const std::string& topic, int rc) {
    const auto now = Clock::now();
    if (lastPublishErrorReport_ && now - *lastPublishErrorReport_ < options_.dropWarningInterval) return;
    lastPublishErrorReport_ = now;
    // Invalid UTF-8 in the topic is replaced, where the default dump would throw; the dump also
    // escapes control characters.
    log_.error("MQTT message to " + Json(topic).dump(-1, ' ', false, Json::error_handler_t::replace) +
               " dropped: " + MosquittoClient::errorText(rc));
}

MqttPublisher::Counters MqttPublisher::counters() const {
    Counters counters;
    {
        std::lock_guard lock(mutex_);
        counters.queuedMessages = queue_.size();
        counters.queuedBytes = queue_.bytes();
        counters.dropped = dropped_;
        counters.handedOver = handedOver_;
    }
    // Taken after mutex_ is released, so `written` may be newer than `handedOver` and even exceed
    // it.
    std::lock_guard lock(inFlightMutex_);
    counters.written = written_;
    return counters;
}

}  // namespace orva
