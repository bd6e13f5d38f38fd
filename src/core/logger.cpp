#include "core/logger.hpp"

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>

#include "core/constants.hpp"

namespace orva {

struct LoggerClass::Impl {
    std::filesystem::path dir;
    std::uintmax_t sizeLimit;
    std::mutex mutex;
};

LoggerClass::LoggerClass(const std::filesystem::path& logsDir, std::uintmax_t sizeLimit)
    : impl_(std::make_unique<Impl>()) {
    impl_->dir = logsDir;
    impl_->sizeLimit = sizeLimit;
    std::filesystem::create_directories(logsDir);
}

LoggerClass::~LoggerClass() = default;

LoggerClass& LoggerClass::instance() {
    static LoggerClass* theLogger = [] {
        auto* created = new LoggerClass(basePath() / "logs");
        created->info(LogType::general, "Logger initiallized.");
        return created;
    }();
    return *theLogger;
}

bool LoggerClass::categoryEnabled(LogType type) { return type != LogType::Orvanet; }

const std::filesystem::path& LoggerClass::logsDir() const { return impl_->dir; }

void LoggerClass::write(LogLevel level, const std::string& message) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const char* levelName = level == LogLevel::info ? "INFO" : level == LogLevel::warning ? "WARNING" : "ERROR";
    char ms[8];
    std::snprintf(ms, sizeof ms, ",%03d", static_cast<int>(millis));
    const std::string record = std::string(stamp) + ms + " - " + levelName + " - " + message + "\n";

    std::lock_guard lock(impl_->mutex);
    std::ofstream(impl_->dir / "debug.log", std::ios::app) << record;
    if (level != LogLevel::info) std::ofstream(impl_->dir / "warning.log", std::ios::app) << record;
    if (level == LogLevel::error) std::ofstream(impl_->dir / "error.log", std::ios::app) << record;
}

}  // namespace orva
