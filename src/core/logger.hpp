#pragma once
// The service's diagnostic log: "debug.log", "warning.log" and "error.log" in the logs folder,
// each rolled over by size into numbered backups. Info records carry a category that
// loggingConfig switches on or off. Writing is synchronous and flushed per record.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/notifier.hpp"

namespace orva {

enum class LogType { readWrite, Orvanet, interpreting, connection, afd, general };

enum class LogLevel { info, warning, error };

// The category's name as loggingConfig lists it.
const char* logTypeName(LogType type);

namespace detail {

template <class T>
void appendLogPart(std::ostringstream& out, const T& part) {
    if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, std::nullopt_t>) {
        out << "None";
    } else if constexpr (std::is_same_v<T, bool>) {
        out << (part ? "True" : "False");
    } else if constexpr (std::is_base_of_v<std::exception, T>) {
        out << part.what();
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        out << part.string();
    } else {
        out << part;
    }
}

template <class... Parts>
std::string joinLogParts(const Parts&... parts) {
    std::ostringstream out;
    bool first = true;
    ((out << (first ? "" : " "), appendLogPart(out, parts), first = false), ...);
    return out.str();
}

}  // namespace detail

class LoggerClass : public NotifierInterface {
public:
    static constexpr std::uintmax_t kDefaultSizeLimit = 52428800;

    // A logger writing into `logsDir` (created when missing); tests pass a small size limit.
    // Throws when the folder cannot be created or "debug.log" / "warning.log" cannot be opened.
    explicit LoggerClass(const std::filesystem::path& logsDir, std::uintmax_t sizeLimit = kDefaultSizeLimit);
    ~LoggerClass() override;
    LoggerClass(const LoggerClass&) = delete;
    LoggerClass& operator=(const LoggerClass&) = delete;

    // The process-wide logger, writing into the data directory's "logs" folder.
    static LoggerClass& instance();
    // Test runs: the process-wide logger writes into `logsDir` instead. Only before its first use.
    static void setInstanceDirectory(const std::filesystem::path& logsDir);

    static bool categoryEnabled(LogType type);

    template <class... Parts>
    void info(LogType type, const Parts&... parts) {
        if (!categoryEnabled(type)) return;
        write(LogLevel::info, detail::joinLogParts(parts...));
    }
    template <class First, class... Parts>
    requires(!std::is_same_v<std::decay_t<First>, LogType>) void info(const First& first, const Parts&... parts) {
        write(LogLevel::info, detail::joinLogParts(first, parts...));
    }
    void info() { write(LogLevel::info, {}); }

    template <class... Parts>
    void warning(const Parts&... parts) {
        write(LogLevel::warning, detail::joinLogParts(parts...));
    }
    template <class... Parts>
    void error(const Parts&... parts) {
        write(LogLevel::error, detail::joinLogParts(parts...));
    }

    // The notifier entry: an info record in the category "general".
    void addMessage(std::string_view message) override { write(LogLevel::info, std::string(message)); }

    void write(LogLevel level, const std::string& message);

    const std::filesystem::path& logsDir() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Every control character of `text` as an escape (\n, \r, \t, \xNN): a record stays one line
// whatever text from outside it carries. The logger applies it to every record.
std::string escapeControlCharacters(std::string_view text);

// `text` when it has at most `limit` bytes; else its first `head` bytes and its length, so one
// large request or answer cannot become one huge log line.
inline constexpr std::size_t kLogExcerptLimit = 1000;
std::string logExcerpt(std::string_view text, std::size_t limit = kLogExcerptLimit, std::size_t head = 200);
// The same cut of a text of `size` bytes of which `start` holds the first (at least head + 1).
std::string logExcerptOf(std::string_view start, std::size_t size, std::size_t head = 200);

// Shorthand for the process-wide logger.
inline LoggerClass& logger() { return LoggerClass::instance(); }

}  // namespace orva
