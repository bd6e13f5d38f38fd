#include "serving/parked_admissions.hpp"

#include <boost/asio/post.hpp>

namespace orva {

ParkedAdmissions::ParkedAdmissions(ConnectionTable& table, const boost::asio::any_io_executor& acceptorStrand,
                                   std::function<void()> acceptNext, const std::atomic<bool>& stopping)
    : table_(table),
      strand_(acceptorStrand),
      acceptNext_(std::move(acceptNext)),
      stopping_(stopping),
      retry_(acceptorStrand) {}

bool ParkedAdmissions::park(std::function<void()> admit) {
    if (table_.canTakeMore()) return false;
    parked_.push_back(std::move(admit));
    lookAgainAfterGrace();
    return true;
}

void ParkedAdmissions::accepted() {
    // Connections still reading their request give their place to new ones; only when every
    // place serves a request do new clients wait in the listen backlog.
    if (parked_.empty() && table_.canTakeMore()) return acceptNext_();
    acceptPaused_ = true;
    lookAgainAfterGrace();
}

void ParkedAdmissions::placeFreed() {
    if (stopping_) return;
    boost::asio::post(strand_, [this] { serve(); });
}

void ParkedAdmissions::clear() {
    retry_.cancel();
    parked_.clear();
}

// Places free when connections end, and may be freed once a connection has had its grace time:
// the second needs a look of its own.
void ParkedAdmissions::lookAgainAfterGrace() {
    retry_.expires_after(table_.limits().grace + std::chrono::milliseconds(10));
    retry_.async_wait([this](boost::system::error_code ec) {
        if (!ec && !stopping_) serve();
    });
}

void ParkedAdmissions::serve() {
    while (!stopping_ && !parked_.empty() && table_.canTakeMore()) {
        auto next = std::move(parked_.front());
        parked_.pop_front();
        next();
    }
    if (stopping_) return;
    if (!parked_.empty()) {
        // Every place serves a request or has just become idle: a served connection kept open
        // frees no place, so look again once an idle one may give way.
        lookAgainAfterGrace();
    } else if (acceptPaused_) {
        if (table_.canTakeMore()) {
            acceptPaused_ = false;
            acceptNext_();
        } else {
            lookAgainAfterGrace();
        }
    }
}

}  // namespace orva
