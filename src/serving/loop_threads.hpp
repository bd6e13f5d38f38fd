#pragma once
// The threads that run a server's io context, and what a failure on one of them costs: the
// process, the thread, or nothing (the loop runs again). Asio header: included by server sources
// only.

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace orva {

class LoopThreads {
public:
    enum class OnFailure { endProcess, endThread, runAgain };

    // `failureText` leads the log line of a failure; `fatal` is called with its reason when the
    // failure ends the process.
    LoopThreads(boost::asio::io_context& ioc, std::size_t count, const char* failureText, OnFailure onFailure,
                std::function<void(const std::string&)> fatal = {});
    // Joins them.
    ~LoopThreads();
    LoopThreads(const LoopThreads&) = delete;
    LoopThreads& operator=(const LoopThreads&) = delete;

    // Returns once each thread has ended (the context stopped or ran out of work).
    void join();

private:
    void run();
    // True when the loop runs again.
    bool failed(const std::string& reason);

    boost::asio::io_context& ioc_;
    const char* failureText_;
    OnFailure onFailure_;
    std::function<void(const std::string&)> fatal_;
    std::vector<std::thread> threads_;
};

}  // namespace orva
