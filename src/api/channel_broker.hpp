#pragma once
// The channels of one owner (the WebSocket server, later the MQTT manager): named groups of
// requests that the service re-runs on its own, each at its own interval, whose responses go to a
// channel sender. Knows nothing of the transport behind the sender.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/channel_broker_schedule.hpp"
#include "api/send_to_channel_interface.hpp"
#include "core/json.hpp"
#include "serving/worker_pool.hpp"

namespace orva {

class InterpretInterface;
class Request;

class ChannelBroker {
public:
    // Ticks of a slow meter take threads of their own rather than holding up the others'.
    static constexpr WorkerPoolSize kDefaultWorkers{4, 256};

    // `sendingInterface` may be null (no sender: ticks dispatch nothing); it is not owned.
    ChannelBroker(InterpretInterface& manager, sendToChannelInterface* sendingInterface,
                  WorkerPoolSize workers = kDefaultWorkers);
    virtual ~ChannelBroker();
    ChannelBroker(const ChannelBroker&) = delete;
    ChannelBroker& operator=(const ChannelBroker&) = delete;

    // Replaces the channel's tasks by one task per element of cfg["Requests"]; from any thread.
    // A cfg that is not an object throws after the earlier tasks are cancelled.
    virtual void parseChannelConfig(const Json& cfg, const std::string& channel = "main");
    // Cancels the channel's tasks; nothing happens for an unknown channel.
    virtual void deleteChannel(const std::string& channelToDelete);
    void clear_channel_threads(const std::string& channel = "main");

    // Hooks around the dispatch of each tick's request; the base does nothing.
    virtual void preInterpret(Request& r);
    virtual void postInterpret(Request& r);

    // The number of running tasks of a channel.
    std::size_t taskCount(const std::string& channel) const;
    // The threads that run ticks now.
    std::size_t tickThreads() const;

    // Cancels every task and waits for ticks in flight; an owner calls it before its sender dies.
    void stopBroker();

    InterpretInterface& manager() const { return manager_; }

protected:
    sendToChannelInterface* sendingInterface() const { return sendingInterface_; }
    void setSendingInterface(sendToChannelInterface* sender) { sendingInterface_ = sender; }
    // The pool that runs channel ticks; owners may run their own request work on it too.
    WorkerPool& workers() { return *workers_; }

    // One run of a channel request: the sender's receiver test, the dispatch and the send.
    // Errors escape to the caller, which logs them and keeps the schedule.
    virtual void periodic_sender(const Json& request, const std::string& channel);

private:
    struct Task;
    using Clock = ChannelSchedule::Clock;

    void schedulerLoop(std::stop_token stop);
    void enqueue(const std::shared_ptr<Task>& task, Clock::time_point due);
    void runTask(const std::shared_ptr<Task>& task);
    void cancelLocked(const std::string& channel);

    InterpretInterface& manager_;
    sendToChannelInterface* sendingInterface_;

    mutable std::mutex channelMutex_;
    std::map<std::string, std::vector<std::shared_ptr<Task>>> channelThreads_;

    std::mutex queueMutex_;
    std::condition_variable_any queueWake_;
    std::multimap<Clock::time_point, std::shared_ptr<Task>> queue_;
    bool stopped_ = false;

    std::unique_ptr<WorkerPool> workers_;
    std::jthread scheduler_;
};

}  // namespace orva
