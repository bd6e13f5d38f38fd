/*
 * Writes timestamped lines to an appended file and plain ones to a stream, and uses the lock on
 * that same file as the turn. The constructor opens fd_, on which both takeTurn and write depend;
 * if that fails, the turn is granted unconditionally and only the stream gets the lines.
 */
#include "restart/restart_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

namespace orva {
namespace {

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Only the part within the second: 1700000000007 ms leaves 7, printed as ",007".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[40];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char withMillis[48];
    std::snprintf(withMillis, sizeof withMillis, "%.*s,%03d", static_cast<int>(length), text,
                  static_cast<int>(millis));
    return withMillis;
}

}  // namespace

RestartLog::RestartLog(const std::filesystem::path& logsFolder, std::ostream& echo) : echo_(echo) {
    std::error_code ec;
    // An error here needs no report of its own: without the folder the open below fails and tells
    // it.
    std::filesystem::create_directories(logsFolder, ec);
    fd_.reset(::open((logsFolder / "restart.log").c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd_.get() < 0) {
        echo_ << "restart: cannot open " << (logsFolder / "restart.log").string() << ": "
              << std::strerror(errno) << std::endl;
    }
}

bool RestartLog::takeTurn() {
    if (fd_.get() < 0) return true;  // nothing to hold the turn by: go on alone
    int rc;
    do {
        rc = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    struct stat st{};
    // Looked at only with the lock held, so no other holder's lines are cut off. The limit is
    // 1048576 bytes, and a file of exactly that size is kept. O_APPEND puts the next line at the
    // new end.
    if (::fstat(fd_.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kSizeLimit) {
        if (::ftruncate(fd_.get(), 0) != 0) {
            // Kept as it is; the next line is still appended.
        }
    }
    return true;
}

void RestartLog::info(std::string_view text) { write("INFO", text); }
void RestartLog::error(std::string_view text) { write("ERROR", text); }

void RestartLog::write(std::string_view level, std::string_view text) {
    std::string line = timestamp();
    line.append(" - ").append(level).append(" - ").append(text).append("\n");
    echo_ << "restart: " << text << std::endl;
    if (fd_.get() < 0) return;
    const char* at = line.data();
    std::size_t left = line.size();
    // One call may take only part of the line: after 50 of 80 bytes the loop goes on with the
    // other 30. A real failure drops the rest silently, so a full disk does not stop the restart.
    while (left > 0) {
        const ssize_t put = ::write(fd_.get(), at, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        at += put;
        left -= static_cast<std::size_t>(put);
    }
}

}  // namespace orva
