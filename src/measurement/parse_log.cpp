#include "measurement/parse_log.hpp"

#include "core/logger.hpp"

namespace orva {
namespace {
thread_local ParseLogCapture* activeCapture = nullptr;
}

ParseLogCapture::ParseLogCapture() : previous_(activeCapture) { activeCapture = this; }

ParseLogCapture::~ParseLogCapture() { activeCapture = previous_; }

void logParseError(const std::string& line) {
    if (activeCapture != nullptr) {
        activeCapture->lines_.push_back(line);
        return;
    }
    logger().error(line);
}

}  // namespace orva
