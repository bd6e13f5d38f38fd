#pragma once
// Version texts: the first whitespace-separated word, dotted decimal integers, compared part by
// part with the shorter padded with zeros.

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace orva {

class VersionError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "1.02.3 beta" -> {1, 2, 3}. Throws VersionError for a text without a word or with a part
// that is no integer.
std::vector<long long> parseVersion(std::string_view version);

// 1 when `first` is the higher version, -1 when the lower, 0 when they are equal.
int compare_versions(const std::vector<long long>& first, const std::vector<long long>& second);

// The text without the blanks and line breaks around it.
std::string trimmedText(std::string_view text);

}  // namespace orva
