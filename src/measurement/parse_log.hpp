#pragma once
// Error lines of the measurement parsers. They go to the service log; a ParseLogCapture on the
// same thread also collects them, so tests can check exactly which lines a parse wrote.

#include <string>
#include <vector>

namespace orva {

void logParseError(const std::string& line);

class ParseLogCapture {
public:
    ParseLogCapture();
    ~ParseLogCapture();
    ParseLogCapture(const ParseLogCapture&) = delete;
    ParseLogCapture& operator=(const ParseLogCapture&) = delete;

    const std::vector<std::string>& lines() const { return lines_; }
    void clear() { lines_.clear(); }

private:
    friend void logParseError(const std::string& line);
    std::vector<std::string> lines_;
    ParseLogCapture* previous_;
};

}  // namespace orva
