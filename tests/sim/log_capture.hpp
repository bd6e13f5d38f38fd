/*
 * Remembers how long the log file was at construction and reads it afresh from that point on each
 * query, so a test sees only later records.
 */
#pragma once
// Reads what the process-wide logger wrote to "debug.log" since the capture began.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/logger.hpp"

namespace orva::sim {

class LogCapture {
public:
    LogCapture() : path_(logger().logsDir() / "debug.log") {
        std::error_code ec;
        start_ = std::filesystem::exists(path_, ec) ? std::filesystem::file_size(path_, ec) : 0;
    }

    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The records written since the start, without their time stamp and level.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        std::istringstream in(text());
        std::string line;
        while (std::getline(in, line)) {
            // Cuts after the second " - ": "time - INFO - text" gives "text". Without any
            // separator npos + 3 wraps to 2, the search finds nothing and the whole line is kept.
            const auto p = line.find(" - ", line.find(" - ") + 3);
            out.push_back(p == std::string::npos ? line : line.substr(p + 3));
        }
        return out;
    }

    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }

    std::size_t count(const std::string& part) const {
        const std::string t = text();
        std::size_t n = 0;
        // Counts matches that do not overlap, "aa" twice in "aaaa". The part must not be empty, as
        // the search advances by its length.
        for (auto p = t.find(part); p != std::string::npos; p = t.find(part, p + part.size())) ++n;
        return n;
    }

private:
    std::filesystem::path path_;
    std::uintmax_t start_ = 0;
};

}  // namespace orva::sim
