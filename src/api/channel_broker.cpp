/*
 * Runs each channel's requests repeatedly, each at its own interval, and sends non-empty responses
 * to the channel. A scheduler thread takes the earliest due task from a time-ordered queue and
 * posts it to a worker pool; the worker runs the tick and then queues the task's next due time. A
 * running task is not in the queue, so cancelling sets a flag on it as well as clearing queue
 * entries. Where both mutexes are held, channelMutex_ is taken before queueMutex_.
 */
#include "api/channel_broker.hpp"

#include <atomic>
#include <optional>
#include <stdexcept>

#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "core/logger.hpp"

namespace orva {

// Shared pointers keep a task alive while its tick still runs after the channel was replaced. It
// is either queued or running, not both, which is why schedule needs no lock.
struct ChannelBroker::Task {
    Task(std::string channelName, Json element, Clock::time_point start, Clock::duration period)
        : channel(std::move(channelName)), request(std::move(element)), schedule(start, period) {}

    const std::string channel;
    const Json request;
    ChannelSchedule schedule;  // touched only by the one tick in flight
    std::atomic<bool> cancelled{false};
};

// scheduler_ is the last member declared, so its thread starts only after the queue, the mutexes
// and the pool exist.
ChannelBroker::ChannelBroker(InterpretInterface& manager, sendToChannelInterface* sendingInterface,
                             WorkerPoolSize workers)
    : manager_(manager),
      sendingInterface_(sendingInterface),
      workers_(std::make_unique<WorkerPool>(workers)),
      scheduler_([this](std::stop_token stop) { schedulerLoop(stop); }) {}

ChannelBroker::~ChannelBroker() { stopBroker(); }

void ChannelBroker::stopBroker() {
    {
        std::lock_guard lock(channelMutex_);
        for (auto& [name, tasks] : channelThreads_) {
            for (auto& task : tasks) task->cancelled = true;
            tasks.clear();
        }
    }
    {
        std::lock_guard lock(queueMutex_);
        stopped_ = true;
        queue_.clear();
    }
    // The scheduler is joined before the pool goes, because its loop posts to workers_. With
    // stopped_ already set, ticks that end meanwhile cannot queue themselves again.
    scheduler_.request_stop();
    queueWake_.notify_all();
    if (scheduler_.joinable() && scheduler_.get_id() != std::this_thread::get_id()) scheduler_.join();
    workers_.reset();
}

void ChannelBroker::preInterpret(Request&) {}
void ChannelBroker::postInterpret(Request&) {}

void ChannelBroker::parseChannelConfig(const Json& cfg, const std::string& channel) {
    std::lock_guard lock(channelMutex_);
    cancelLocked(channel);
    if (!cfg.is_object()) throw std::invalid_argument("channel configuration is not a JSON object");
    std::vector<std::shared_ptr<Task>> tasks;
    auto requests = cfg.find("Requests");
    if (requests != cfg.end()) {
        if (!requests->is_array()) throw std::invalid_argument("\"Requests\" is not a list");
        auto now = Clock::now();
        for (const auto& element : *requests) {
            logger().info("perioduc sending");
            auto interval = readChannelInterval(element);
            // An unreadable interval is only logged: the task is still created, with the default
            // period of 1000 ms.
            if (interval.error) {
                logger().error("error getting interval", *interval.error);
            } else {
                logger().info(std::chrono::duration<double>(interval.period).count());
            }
            tasks.push_back(std::make_shared<Task>(channel, element, now, interval.period));
        }
    }
    auto& list = channelThreads_[channel];
    list = tasks;
    // The first tick is due at once, and all elements of the list share one start time.
    for (const auto& task : tasks) enqueue(task, task->schedule.first());
}

void ChannelBroker::deleteChannel(const std::string& channelToDelete) { clear_channel_threads(channelToDelete); }

void ChannelBroker::clear_channel_threads(const std::string& channel) {
    std::lock_guard lock(channelMutex_);
    cancelLocked(channel);
}

// Needs channelMutex_ held. The flag is set under queueMutex_, where enqueue checks it, so a tick
// running now finishes but cannot queue its task again.
void ChannelBroker::cancelLocked(const std::string& channel) {
    auto it = channelThreads_.find(channel);
    if (it == channelThreads_.end()) return;
    {
        std::lock_guard lock(queueMutex_);
        for (auto& task : it->second) {
            task->cancelled = true;
            for (auto q = queue_.begin(); q != queue_.end();) {
                q = q->second == task ? queue_.erase(q) : std::next(q);
            }
        }
    }
    it->second.clear();
}

std::size_t ChannelBroker::taskCount(const std::string& channel) const {
    std::lock_guard lock(channelMutex_);
    auto it = channelThreads_.find(channel);
    return it == channelThreads_.end() ? 0 : it->second.size();
}

std::size_t ChannelBroker::tickThreads() const { return workers_ ? workers_->threads() : 0; }

void ChannelBroker::enqueue(const std::shared_ptr<Task>& task, Clock::time_point due) {
    {
        std::lock_guard lock(queueMutex_);
        if (stopped_ || task->cancelled) return;
        queue_.emplace(due, task);
    }
    queueWake_.notify_all();
}

void ChannelBroker::schedulerLoop(std::stop_token stop) {
    std::unique_lock lock(queueMutex_);
    while (!stop.stop_requested()) {
        if (queue_.empty()) {
            queueWake_.wait(lock, stop, [this] { return !queue_.empty(); });
            continue;
        }
        auto due = queue_.begin()->first;
        if (Clock::now() < due) {
            // The wait ends early for a stop or for a task due sooner. The loop then reads the
            // queue afresh, as the entry waited for may have been cancelled meanwhile.
            queueWake_.wait_until(lock, stop, due,
                                  [this, due] { return !queue_.empty() && queue_.begin()->first < due; });
            continue;
        }
        auto task = queue_.begin()->second;
        queue_.erase(queue_.begin());
        if (task->cancelled) continue;
        // Posting happens without the lock, which workers need to queue their next ticks.
        lock.unlock();
        if (!workers_ || !workers_->post([this, task] { runTask(task); })) return;
        lock.lock();
    }
}

void ChannelBroker::runTask(const std::shared_ptr<Task>& task) {
    if (task->cancelled) return;
    try {
        periodic_sender(task->request, task->channel);
    } catch (const std::exception& e) {
        logger().error("Error periodic channel loop", e.what());
    } catch (...) {
        logger().error("Error periodic channel loop", "unknown error");
    }
    // Queued again only once the tick has ended, even by an exception, so ticks of one task never
    // overlap and a failing request keeps its schedule.
    enqueue(task, task->schedule.next(Clock::now()));
}

void ChannelBroker::periodic_sender(const Json& request, const std::string& channel) {
    auto* sender = sendingInterface_;
    // Without a receiver the request is not even dispatched, yet the task stays scheduled for when
    // there is one.
    if (sender == nullptr || sender->isEmpty(channel)) return;
    Request r(request, std::nullopt, true);
    preInterpret(r);
    logger().info("periodic sender on", channel);
    manager_.interpret_Request(r);
    postInterpret(r);
    std::string text = r.get_response_to_send();
    if (!text.empty() && sendingInterface_ != nullptr) {
        sendingInterface_->send(ChannelMessage::text(std::move(text)), channel);
    }
}

}  // namespace orva
