/*
 * Runs each job on its own jthread and keeps a Task for it in tasks_, guarded by mutex_. A thread
 * marks its Task done as its last step under the lock; the next job to start or end takes such
 * Tasks out and joins them. Joins happen outside the lock, because an ending thread needs it.
 */
#include "core/task_threads.hpp"

#include <exception>
#include <vector>

#include "core/logger.hpp"

namespace orva {

TaskThreads::~TaskThreads() { stopAll(); }

// Needs mutex_ held; it only moves the Tasks, and the caller joins them after unlocking.
void TaskThreads::reapLocked(std::list<std::shared_ptr<Task>>& finished) {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        if ((*it)->done) {
            finished.push_back(std::move(*it));
            it = tasks_.erase(it);
        } else {
            ++it;
        }
    }
}

bool TaskThreads::start(std::function<void(std::stop_token)> job) {
    std::list<std::shared_ptr<Task>> finished;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        reapLocked(finished);
        auto task = std::make_shared<Task>();
        // A strong reference could leave the thread as last owner, destroying its own jthread from
        // within.
        std::weak_ptr<Task> weak = task;
        task->thread = std::jthread([this, weak, job = std::move(job)](std::stop_token stop) {
            try {
                job(stop);
            } catch (const std::exception& e) {
                logger().error("Background job failed:", e.what());
            } catch (...) {
                logger().error("Background job failed:", "unknown error");
            }
            // The jobs that ended before this one are joined now, so their stacks go at once and
            // not only when the next job starts.
            std::list<std::shared_ptr<Task>> ended;
            {
                std::lock_guard done(mutex_);
                // Reaping comes before marking itself done; the other way round, the thread would
                // collect and join itself.
                reapLocked(ended);
                if (auto self = weak.lock()) self->done = true;
            }
            for (auto& task : ended) task->thread.join();
        });
        tasks_.push_back(std::move(task));
    }
    // Joined outside the lock: a finishing thread takes the lock to mark itself done.
    for (auto& task : finished) task->thread.join();
    return true;
}

void TaskThreads::stopAll() {
    std::list<std::shared_ptr<Task>> all;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        all.swap(tasks_);
    }
    // Every job is told to stop before the first join, so they wind down side by side.
    for (auto& task : all) task->thread.request_stop();
    for (auto& task : all) {
        if (task->thread.joinable()) task->thread.join();
    }
}

std::size_t TaskThreads::running() const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& task : tasks_) n += task->done ? 0 : 1;
    return n;
}

}  // namespace orva
