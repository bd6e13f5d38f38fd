/*
 * Decides whether a meter file is wanted; the constructor normalises types and dates once, so each
 * check is a plain comparison.
 */
#include "files/file_filter.hpp"

#include <cctype>

namespace orva {

namespace {

// Extensions of 8.3 names: lower case of the ASCII letters.
std::string lowered(std::string text) {
    // The cast matters: tolower() is undefined for negative values, which UTF-8 bytes can be as
    // plain char.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string completed(const std::string& date) {
    const auto first = date.find_first_not_of(" \t\n\r\f\v");
    const auto last = date.find_last_not_of(" \t\n\r\f\v");
    const std::size_t trimmed = first == std::string::npos ? 0 : last - first + 1;
    // Only the length ignores blanks; the text keeps them, so a leading blank still makes the
    // parser throw.
    return trimmed == 10 ? date + " 00:00:00" : date;
}

}  // namespace

FileFilter::FileFilter(const std::vector<std::string>& types, const std::string& startDate, const std::string& endDate)
    : startDate_(parseFileDateTime(completed(startDate))), endDate_(parseFileDateTime(completed(endDate))) {
    for (const auto& type : types) types_.push_back(lowered(type));
}

bool FileFilter::operator()(const DeviceFile& file) const {
    if (!types_.empty()) {
        // Extensions carry no dot, so a type given as ".txt" matches nothing.
        const std::string extension = lowered(file.extension());
        bool wanted = false;
        for (const auto& type : types_) wanted = wanted || type == extension;
        if (!wanted) return false;
    }
    if (file.creationDate() < startDate_) return false;
    // An end date without a time means its midnight, so a file made at 08:00 that day is already
    // outside.
    if (file.creationDate() > endDate_) return false;
    return true;
}

}  // namespace orva
