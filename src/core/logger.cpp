/*
 * Writes log records to three size-limited files in one folder. LoggerClass::write() escapes
 * control characters and passes the record to a private spdlog logger, which offers it to each
 * RotatingLogSink; the sink's level decides whether it takes the record. A sink formats the
 * record, rolls its file over if needed, writes and flushes, all under the mutex of its spdlog
 * base class. The sinks share one descriptor of the folder, opened before they are made, and reach
 * their files relative to it. The process-wide logger is created on first use, so its folder must
 * be chosen before then.
 */
#include "core/logger.hpp"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/constants.hpp"
#include "core/file_writer.hpp"
#include "core/unique_fd.hpp"

namespace orva {
namespace {

// Fills in the pattern's "%*" with level names of its own in place of spdlog's. A level other than
// err or warn reads "INFO".
class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const char* name = msg.level == spdlog::level::err    ? "ERROR"
                           : msg.level == spdlog::level::warn ? "WARNING"
                                                              : "INFO";
        dest.append(name, name + std::char_traits<char>::length(name));
    }
    // spdlog copies a formatter by cloning its flags, so a custom flag has to supply this.
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> recordFormatter() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>();
    // The flag is added before the pattern is set, because set_pattern() compiles the pattern with
    // the flags known by then.
    formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %* - %v");
    return formatter;
}

// The logs folder, opened once. Every log file is opened, rolled over and replaced below this
// descriptor, never by a path that a link put in the folder's place later could lead elsewhere.
struct LogFolder {
    std::filesystem::path path;
    UniqueFd fd;
};

// A size-rotated file with numbered backups ("debug.log.1", "debug.log.2"). The rollover test
// runs before each record, so no file grows past its limit by a whole record.
class RotatingLogSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    // With `openNow` a file that cannot be opened makes the constructor throw; without it the file
    // first appears with its first record.
    RotatingLogSink(std::shared_ptr<const LogFolder> folder, std::string name, std::uintmax_t limit, int backups,
                    bool openNow)
        : folder_(std::move(folder)), name_(std::move(name)), limit_(limit), backups_(backups) {
        if (openNow) open();
    }
    ~RotatingLogSink() override { close(); }

protected:
    // Runs with the base class's mutex held, so stream_ and size_ need no lock of their own. A
    // rollover leaves the stream closed, and the open() after it starts the new file. With a limit
    // of 100 and 90 bytes in the file, a record of 9 is added, while one of 10 goes to a new file.
    // A failure is reported on stderr and costs this record, but does not reach the caller that
    // logged.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        try {
            if (shouldRollover(formatted.size())) rollover();
            if (stream_ == nullptr) open();
            if (std::fwrite(formatted.data(), 1, formatted.size(), stream_) != formatted.size() ||
                std::fflush(stream_) != 0)
                throw std::runtime_error("cannot write " + shownPath().string());
            size_ += formatted.size();
        } catch (const std::exception& e) {
            std::cerr << "--- Logging error ---\n" << e.what() << "\nrecord lost for " << name_ << std::endl;
        }
    }
    void flush_() override {
        if (stream_ != nullptr) std::fflush(stream_);
    }

private:
    // For messages only; the file calls use the folder's descriptor and name_.
    std::filesystem::path shownPath() const { return folder_->path / name_; }
    int folderFd() const { return folder_->fd.get(); }
    int openForAppend() const {
        // O_NOFOLLOW makes a link in the log's place fail with ELOOP, the case open() looks for.
        // O_CLOEXEC keeps the descriptor out of programs the process starts.
        return ::openat(folderFd(), name_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
                        kPlainFileMode);
    }
    // A link counts as existing even when its target is missing, since the link itself is
    // examined.
    bool exists(const std::string& name) const {
        struct stat info {};
        return ::fstatat(folderFd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    }
    std::string linkTarget() const {
        char target[4096];
        // readlinkat() adds no terminating null, so the string is built from the returned length.
        const ssize_t length = ::readlinkat(folderFd(), name_.c_str(), target, sizeof target);
        return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
    }
    void open() {
        int fd = openForAppend();
        if (fd < 0 && errno == ELOOP) {
            // A link planted in place of the log is reported and removed, never written through.
            std::cerr << "The log file " << shownPath().string() << " was a link to " << linkTarget()
                      << "; the link is removed and a new log file begun" << std::endl;
            if (::unlinkat(folderFd(), name_.c_str(), 0) != 0)
                throw std::runtime_error("cannot remove the link " + shownPath().string());
            // A second try only: if a link stands there again, this open fails too and the error
            // is thrown below.
            fd = openForAppend();
        }
        if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + shownPath().string());
        struct stat info {};
        // Counting goes on from what the file already holds, so the limit also covers records from
        // earlier runs.
        size_ = ::fstat(fd, &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
        stream_ = ::fdopen(fd, "ab");
        if (stream_ == nullptr) {
            ::close(fd);
            throw std::runtime_error("cannot open " + shownPath().string());
        }
    }
    void close() {
        if (stream_ != nullptr) std::fclose(stream_);
        // The null tells shouldRollover() and sink_it_() that the file must be opened again.
        stream_ = nullptr;
    }
    bool shouldRollover(std::size_t recordSize) {
        // Opening comes first because size_ is only right once open() has read the file's length.
        if (stream_ == nullptr) open();
        if (size_ + recordSize < limit_) return false;
        // Only now look at the path: a log pointed at a device or pipe is never rotated, and
        // checking this on every record cost a system call per traffic line.
        struct stat info {};
        // A file that has gone missing also counts as due: rollover() then finds nothing to rename
        // and a new file is begun.
        return ::fstatat(folderFd(), name_.c_str(), &info, 0) != 0 || S_ISREG(info.st_mode);
    }
    std::string backup(int number) const { return name_ + "." + std::to_string(number); }
    void rollover() {
        close();
        // Goes from the highest number down so that each move finds its target name free. With two
        // backups, "debug.log.1" replaces "debug.log.2", then "debug.log" becomes "debug.log.1";
        // with one backup the loop does nothing.
        for (int i = backups_ - 1; i >= 1; --i) {
            if (!exists(backup(i))) continue;
            ::unlinkat(folderFd(), backup(i + 1).c_str(), 0);
            ::renameat(folderFd(), backup(i).c_str(), folderFd(), backup(i + 1).c_str());
        }
        if (backups_ > 0) {
            ::unlinkat(folderFd(), backup(1).c_str(), 0);
            if (exists(name_)) ::renameat(folderFd(), name_.c_str(), folderFd(), backup(1).c_str());
        }
        size_ = 0;
    }

    // Shared by the sinks, so the descriptor stays open until the last of them is gone.
    std::shared_ptr<const LogFolder> folder_;
    std::string name_;
    std::uintmax_t limit_;
    int backups_;
    std::FILE* stream_ = nullptr;
    // Bytes in the open file, raised only after a record was written and flushed in full.
    std::uintmax_t size_ = 0;
};

// The logs folder's descriptor. A link in its place (logs moved to an SD card or a tmpfs) is
// followed when the service's own user or root made it, and the folder it names is made when
// missing (a tmpfs is empty after each boot); a link of any other user could lead the service's
// writes anywhere, and is refused.
int openLogsFolder(const std::filesystem::path& logsDir) {
    struct stat link {};
    // A missing folder takes this way as well as one that is no link.
    if (::lstat(logsDir.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return openFolderNoFollow(logsDir);
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(logsDir, ec);
    const std::string named = "The logs folder " + logsDir.string() + " is a link to " + target.string();
    if (link.st_uid != ::geteuid() && link.st_uid != 0) {
        throw std::runtime_error(named + " made by the user with id " + std::to_string(link.st_uid) +
                                 "; only a link of the service's own user or of root is followed");
    }
    // A relative target counts from the folder holding the link, as the system resolves it:
    // "ram/logs" in a link at "/data/logs" means "/data/ram/logs".
    const auto folder = target.is_absolute() ? target : logsDir.parent_path() / target;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, named + ", which cannot be made");
    UniqueFd fd(::open(logsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), named + ", which cannot be opened");
    // The link judged above is the one followed, not one put in its place meanwhile.
    struct stat after {};
    // Device and inode number together identify the link, so a replacement made since the first
    // lstat() shows up here.
    if (::lstat(logsDir.c_str(), &after) != 0 || after.st_ino != link.st_ino || after.st_dev != link.st_dev) {
        throw std::runtime_error("The logs folder " + logsDir.string() + " changed while it was opened");
    }
    // Ownership passes to the caller, which has to close the descriptor.
    return fd.release();
}

// Bytes from 0x80 up are not matched, so UTF-8 text stays readable. The parameter is unsigned
// because such bytes would be negative in a signed char and pass the first test.
bool isControlCharacter(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Gives text.size() when there is none, which is how its callers recognise text that needs no
// escaping.
std::size_t firstControlCharacter(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && !isControlCharacter(static_cast<unsigned char>(text[i]))) ++i;
    return i;
}

}  // namespace

// categoryEnabled() looks a category up by this text, so changing a name here changes which
// setting applies.
const char* logTypeName(LogType type) {
    switch (type) {
        case LogType::readWrite:
            return "readWrite";
        case LogType::Orvanet:
            return "Orvanet";
        case LogType::interpreting:
            return "interpreting";
        case LogType::connection:
            return "connection";
        case LogType::afd:
            return "afd";
        case LogType::general:
            return "general";
    }
    return "general";
}

struct LoggerClass::Impl {
    std::filesystem::path dir;
    std::shared_ptr<spdlog::logger> channel;
};

LoggerClass::LoggerClass(const std::filesystem::path& logsDir, std::uintmax_t sizeLimit)
    : impl_(std::make_unique<Impl>()) {
    impl_->dir = logsDir;
    auto folder = std::make_shared<LogFolder>();
    folder->path = logsDir;
    folder->fd.reset(openLogsFolder(logsDir));
    struct Output {
        const char* name;
        int backups;
        bool openNow;
        spdlog::level::level_enum level;
    };
    // An error record lands in all three files, a warning in the first two and an info record in
    // "debug.log" alone.
    const Output outputs[] = {{"debug.log", 2, true, spdlog::level::trace},
                              {"warning.log", 1, true, spdlog::level::warn},
                              {"error.log", 1, false, spdlog::level::err}};
    std::vector<spdlog::sink_ptr> sinks;
    for (const auto& output : outputs) {
        auto sink = std::make_shared<RotatingLogSink>(folder, output.name, sizeLimit, output.backups, output.openNow);
        sink->set_level(output.level);
        sink->set_formatter(recordFormatter());
        sinks.push_back(std::move(sink));
    }
    // Not registered with spdlog's registry: nothing else can reach or reconfigure it.
    impl_->channel = std::make_shared<spdlog::logger>("logger", sinks.begin(), sinks.end());
    // spdlog starts a logger at level info; trace leaves the choice to the sinks.
    impl_->channel->set_level(spdlog::level::trace);
}

LoggerClass::~LoggerClass() = default;

namespace {
// Held inside a function so that it is constructed on first use, whatever order other static
// objects are set up in.
std::filesystem::path& instanceDirectory() {
    static std::filesystem::path dir;
    return dir;
}
}  // namespace

void LoggerClass::setInstanceDirectory(const std::filesystem::path& logsDir) { instanceDirectory() = logsDir; }

LoggerClass& LoggerClass::instance() {
    // Never destroyed: threads still running at process exit may log to the end.
    static LoggerClass* theLogger = [] {
        // The lambda runs once even when several threads arrive together; the others wait. If it
        // throws, the next call tries again.
        const auto dir = instanceDirectory().empty() ? basePath() / "logs" : instanceDirectory();
        auto* created = new LoggerClass(dir);
        // Uses `created` because calling instance() here would enter the static's initialisation a
        // second time.
        created->info(LogType::general, "Logger initiallized.");
        return created;
    }();
    return *theLogger;
}

// Only the info() overload that takes a category asks this; warnings, errors and addMessage() are
// written regardless.
bool LoggerClass::categoryEnabled(LogType type) { return loggingEnabled(logTypeName(type)); }

const std::filesystem::path& LoggerClass::logsDir() const { return impl_->dir; }

void LoggerClass::write(LogLevel level, const std::string& message) {
    const auto spdLevel = level == LogLevel::error     ? spdlog::level::err
                          : level == LogLevel::warning ? spdlog::level::warn
                                                       : spdlog::level::info;
    if (firstControlCharacter(message) == message.size()) {
        // Passed as a string view, the message is not taken as a format string, so braces in it
        // stay as they are.
        impl_->channel->log(spdLevel, spdlog::string_view_t(message.data(), message.size()));
        return;
    }
    const std::string safe = escapeControlCharacters(message);
    impl_->channel->log(spdLevel, spdlog::string_view_t(safe.data(), safe.size()));
}

// A backslash already in the text is left alone, so the result cannot be turned back with
// certainty.
std::string escapeControlCharacters(std::string_view text) {
    const std::size_t first = firstControlCharacter(text);
    if (first == text.size()) return std::string(text);
    static const char* hex = "0123456789abcdef";
    std::string out(text.substr(0, first));
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!isControlCharacter(c)) {
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            // High half first, then low: byte 0x1B becomes "\x1b".
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// By default 1000 bytes pass whole, while 1001 bytes become the first 200 followed by "... (1001
// bytes)".
std::string logExcerpt(std::string_view text, std::size_t limit, std::size_t head) {
    if (text.size() <= limit) return std::string(text);
    return logExcerptOf(text, text.size(), head);
}

std::string logExcerptOf(std::string_view start, std::size_t size, std::size_t head) {
    // `start` needs a byte beyond `head` because the loop below looks at the first byte left out.
    // If a two-byte character sits at 199 and 200 and head is 200, byte 200 is a continuation
    // byte, so the cut moves to 199 and the character is dropped whole.
    std::size_t cut = std::min({head, size, start.size()});
    // Never in the middle of a UTF-8 sequence.
    while (cut > 0 && cut < start.size() && (static_cast<unsigned char>(start[cut]) & 0xC0) == 0x80) --cut;
    return std::string(start.substr(0, cut)) + "... (" + std::to_string(size) + " bytes)";
}

}  // namespace orva
