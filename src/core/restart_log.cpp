/*
 * Writes restart messages to an echo stream and, when it could be opened, to restart.log. The
 * constructor tries once to open the log; a failure is told on the echo and leaves fd_ negative,
 * the state the other methods test before they touch the file. Each message is echoed first, so a
 * failing disk cannot swallow it.
 */
#include "core/restart_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>

#include "core/file_writer.hpp"

namespace orva {
namespace {

std::string timestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[40];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    char withMillis[48];
    // Milliseconds are padded to three digits: 7 becomes ",007".
    std::snprintf(withMillis, sizeof withMillis, "%.*s,%03d", static_cast<int>(length), text, static_cast<int>(millis));
    return withMillis;
}

}  // namespace

RestartLog::RestartLog(const std::filesystem::path& logsFolder, std::ostream& echo) : echo_(echo) {
    const auto file = logsFolder / "restart.log";
    try {
        // The log is opened relative to this descriptor, so replacing the folder's path in between
        // cannot redirect it. O_NOFOLLOW does the same duty for the log's own name.
        const UniqueFd folder(openFolderNoFollow(logsFolder));
        fd_.reset(::openat(folder.get(), "restart.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                           kPlainFileMode));
        if (fd_.get() < 0)
            echo_ << "restart: cannot open " << file.string() << ": " << std::strerror(errno) << std::endl;
    } catch (const LinkRefused&) {
        echo_ << "restart: the logs folder " << logsFolder.string() << " is a link; " << file.filename().string()
              << " is not written through it" << std::endl;
    } catch (const std::exception& e) {
        echo_ << "restart: cannot open " << file.string() << ": " << e.what() << std::endl;
    }
}

void RestartLog::emptyWhenFull() {
    struct stat st {};
    // Only a size above the limit empties the log; exactly 1048576 bytes are kept. O_APPEND makes
    // the next line start at offset 0 after the cut.
    if (fd_.get() >= 0 && ::fstat(fd_.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kSizeLimit) {
        if (::ftruncate(fd_.get(), 0) != 0) {
            // Kept as it is; the next line is still appended.
        }
    }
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
    // A write may take only part of the line, so the rest is sent again from where it stopped. An
    // interrupted call is retried; another failure drops the remainder without an exception.
    while (left > 0) {
        const ssize_t put = ::write(fd_.get(), at, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        at += put;
        left -= static_cast<std::size_t>(put);
    }
}

}  // namespace orva
