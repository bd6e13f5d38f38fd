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
#ifdef ORVA_NULL_LOG_SINK
    // Fuzz builds: a log written per decoded input would cost more than the decoding.
    static_cast<void>(line);
#else
    logger().error(line);
#endif
}

}  // namespace orva
