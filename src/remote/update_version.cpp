/*
 * Turns version texts into lists of numbers and orders such lists. Parsing converts each part
 * completely or throws, so a comparison never sees half a version. Trimming is independent of
 * parsing and keeps what follows the first word, which suits comparing texts rather than numbers.
 */
#include "remote/update_version.hpp"

#include <algorithm>
#include <charconv>

namespace orva {
namespace {

constexpr std::string_view kWhitespace = " \t\n\r\v\f";

// `part` must not be empty, since its first character is read; parseVersion refuses empty parts
// beforehand. from_chars accepts a leading minus but no plus, so a plus is stepped over here.
long long versionPart(std::string_view part, std::string_view word) {
    std::string_view digits = part;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    long long value = 0;
    const char* end = part.data() + part.size();
    const char* begin = part.front() == '+' ? part.data() + 1 : part.data();
    const auto [stop, error] = std::from_chars(begin, end, value);
    // Catches a sign without digits, a number too large for long long, and trailing characters:
    // for "3b" the conversion stops at the b, short of the end.
    if (digits.empty() || error != std::errc{} || stop != end)
        throw VersionError("invalid version text '" + std::string(word) + "'");
    return value;
}

}  // namespace

std::vector<long long> parseVersion(std::string_view version) {
    const std::size_t start = version.find_first_not_of(kWhitespace);
    if (start == std::string_view::npos) throw VersionError("empty version text");
    std::string_view word = version.substr(start);
    word = word.substr(0, word.find_first_of(kWhitespace));
    std::vector<long long> parts;
    std::size_t at = 0;
    for (;;) {
        const std::size_t dot = word.find('.', at);
        const std::string_view part = word.substr(at, dot == std::string_view::npos ? dot : dot - at);
        // Two dots in a row or a dot at either end leave an empty part, as in "1..2" or "1.".
        if (part.empty()) throw VersionError("invalid version text '" + std::string(word) + "'");
        parts.push_back(versionPart(part, word));
        if (dot == std::string_view::npos) return parts;
        at = dot + 1;
    }
}

int compare_versions(const std::vector<long long>& first, const std::vector<long long>& second) {
    const std::size_t n = std::max(first.size(), second.size());
    for (std::size_t i = 0; i < n; ++i) {
        // So {1, 2} equals {1, 2, 0}, and {1, 10} is above {1, 9} because parts compare as
        // numbers.
        const long long a = i < first.size() ? first[i] : 0;
        const long long b = i < second.size() ? second[i] : 0;
        if (a != b) return a > b ? 1 : -1;
    }
    return 0;
}

std::string trimmedText(std::string_view text) {
    const std::size_t start = text.find_first_not_of(kWhitespace);
    // Blank text has to leave here, since substr throws for a start of npos.
    if (start == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(kWhitespace);
    return std::string(text.substr(start, end - start + 1));
}

}  // namespace orva
