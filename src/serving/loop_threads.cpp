/*
 * Runs one io context on several threads and applies a chosen policy when a handler throws. Each
 * thread stays in run(), which logs the exception and asks failed() whether to enter the context
 * again.
 */
#include "serving/loop_threads.hpp"

#include <exception>

#include "core/logger.hpp"

namespace orva {

LoopThreads::LoopThreads(boost::asio::io_context& ioc, std::size_t count, const char* failureText, OnFailure onFailure,
                         std::function<void(const std::string&)> fatal)
    : ioc_(ioc), failureText_(failureText), onFailure_(onFailure), fatal_(std::move(fatal)) {
    // threads_ is declared last, so what run() reads is set before the first thread starts.
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
}

LoopThreads::~LoopThreads() { join(); }

void LoopThreads::join() {
    for (auto& thread : threads_) {
        // Lets the destructor join again after an explicit join().
        if (thread.joinable()) thread.join();
    }
}

void LoopThreads::run() {
    for (;;) {
        try {
            // After an exception the context may be run again without a restart().
            ioc_.run();
            return;
        } catch (const std::exception& e) {
            logger().error(failureText_, e.what());
            if (!failed(e.what())) return;
        } catch (...) {
            logger().error(failureText_, "unknown error");
            if (!failed("unknown error")) return;
        }
    }
}

bool LoopThreads::failed(const std::string& reason) {
    switch (onFailure_) {
        case OnFailure::endProcess:
            if (fatal_) fatal_(reason);
            return false;
        case OnFailure::endThread:
            return false;
        case OnFailure::runAgain:
            break;
    }
    return true;
}

}  // namespace orva
