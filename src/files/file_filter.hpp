#pragma once
// Whether a meter file is wanted: by its extension and by an inclusive range of creation dates.
// Built once from texts and never changed, so any number of threads may apply one filter.

#include <string>
#include <vector>

#include "files/device_file.hpp"
#include "files/file_date.hpp"

namespace orva {

class FileFilter {
public:
    static constexpr const char* kDefaultStart = "1000-1-1 0:0:0";
    static constexpr const char* kDefaultEnd = "3000-1-1 0:0:0";

    // `types` are lower-cased; a date text of 10 characters (blanks around it not counted) means
    // midnight of that day. Throws std::invalid_argument with the date reader's text.
    explicit FileFilter(const std::vector<std::string>& types = {}, const std::string& startDate = kDefaultStart,
                        const std::string& endDate = kDefaultEnd);

    bool operator()(const DeviceFile& file) const;

    const std::vector<std::string>& types() const { return types_; }
    const FileDateTime& startDate() const { return startDate_; }
    const FileDateTime& endDate() const { return endDate_; }

private:
    std::vector<std::string> types_;
    FileDateTime startDate_;
    FileDateTime endDate_;
};

}  // namespace orva
