/*
 * Remembers the size of the log file at construction and reads from that offset to the end, anew
 * on each call, so that earlier lines are left out.
 */
#pragma once
// What the process-wide logger wrote to "debug.log" since this object was made.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/logger.hpp"

namespace orva::test {

class LogTail {
public:
    LogTail() : path_(logger().logsDir() / "debug.log") {
        std::error_code ec;
        // A file that does not exist yet counts as empty, so text() reads it from the beginning
        // once it is there.
        start_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    std::filesystem::path path_;
    std::uintmax_t start_ = 0;
};

}  // namespace orva::test
