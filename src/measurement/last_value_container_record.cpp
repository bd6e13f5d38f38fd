#include "measurement/last_value_container_record.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

#include "measurement/history_database.hpp"
#include "measurement/measurement.hpp"

namespace orva {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// Just enough of JSON to find one member of a stored record and step over all the others.
class StoredText {
public:
    explicit StoredText(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    bool take(char c) {
        blanks();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool word(std::string_view w) {
        blanks();
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) return false;
        p_ += w.size();
        return true;
    }
    bool atEnd() {
        blanks();
        return p_ == end_;
    }
    // A string without escapes (the keys as this store writes them); none for any other.
    std::optional<std::string_view> plainString() {
        if (!take('"')) return std::nullopt;
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\') return std::nullopt;
            ++p_;
        }
        if (p_ == end_) return std::nullopt;
        return std::string_view(start, static_cast<std::size_t>(p_++ - start));
    }
    bool skipValue() {
        blanks();
        if (p_ == end_) return false;
        if (*p_ == '"') return skipString();
        if (*p_ == '{' || *p_ == '[') {
            int depth = 0;
            while (p_ < end_) {
                const char c = *p_;
                if (c == '"') {
                    if (!skipString()) return false;
                    continue;
                }
                ++p_;
                if (c == '{' || c == '[') {
                    ++depth;
                } else if ((c == '}' || c == ']') && --depth == 0) {
                    return true;
                }
            }
            return false;
        }
        const char* start = p_;
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !blank(*p_)) ++p_;
        return p_ > start;
    }
    // A level as decoding the record gives it: a JSON number, or NaN for null.
    bool level(double& out) {
        blanks();
        if (word("null")) {
            out = std::nan("");
            return true;
        }
        const char* q = p_;
        if (q < end_ && *q == '-') ++q;
        if (q == end_ || !digit(*q)) return false;
        if (*q == '0') {
            ++q;
        } else {
            while (q < end_ && digit(*q)) ++q;
        }
        bool whole = true;
        if (q < end_ && *q == '.') {
            whole = false;
            if (++q == end_ || !digit(*q)) return false;
            while (q < end_ && digit(*q)) ++q;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            whole = false;
            if (++q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q == end_ || !digit(*q)) return false;
            while (q < end_ && digit(*q)) ++q;
        }
        if (!plainDecimal(p_, q, out)) {
            // Out of range: the decoder's reading of it is left to the decoder.
            const auto [ptr, ec] = std::from_chars(p_, q, out);
            if (ec != std::errc() || ptr != q) return false;
        }
        // A whole number is read as an integer first, so "-0" is zero without a sign.
        if (whole && out == 0.0) out = 0.0;
        p_ = q;
        return true;
    }

private:
    // Digits with a point and at most 15 of them, as levels are written: their value is a whole
    // number and a power of ten that are both exact doubles, so one division rounds it as any
    // correct reading does.
    static bool plainDecimal(const char* from, const char* to, double& out) {
        static constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                           1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
        const bool negative = *from == '-';
        if (negative) ++from;
        std::uint64_t whole = 0;
        int digits = 0;
        int decimals = -1;
        for (const char* c = from; c < to; ++c) {
            if (*c == '.') {
                decimals = 0;
                continue;
            }
            if (!digit(*c) || ++digits > 15) return false;
            whole = whole * 10 + static_cast<std::uint64_t>(*c - '0');
            if (decimals >= 0) ++decimals;
        }
        if (decimals < 0) return false;
        out = static_cast<double>(whole) / kTens[decimals];
        if (negative) out = -out;
        return true;
    }

    void blanks() {
        while (p_ < end_ && blank(*p_)) ++p_;
    }
    bool skipString() {
        ++p_;
        while (p_ < end_) {
            const char c = *p_++;
            if (c == '\\') {
                if (p_ == end_) return false;
                ++p_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }

    const char* p_;
    const char* end_;
};

// The members of the object `in` is at, each handed to `member` with its key; false as soon as
// the text is not laid out as expected or `member` says so.
template <class Member>
bool members(StoredText& in, Member&& member) {
    if (!in.take('{')) return false;
    if (in.take('}')) return true;
    do {
        const auto key = in.plainString();
        if (!key || !in.take(':') || !member(*key)) return false;
    } while (in.take(','));
    return in.take('}');
}

}  // namespace

const std::string& historySerialOf(const Measurement& measurement) { return measurement.context.deviceInfo.serial; }

bool isDisconnectMarker(const Measurement& measurement) { return measurement.disconnected; }

std::string encodeHistoryValue(const MeasurementPtr& value) {
    if (!value) return HistoryDatabase::emptyValue();
    return value->toJson().dump();
}

std::optional<MeasurementPtr> decodeHistoryValue(std::string_view text) {
    try {
        // Plain JSON data; the parser builds no objects of its own choosing.
        const auto json = nlohmann::ordered_json::parse(text.begin(), text.end());
        if (json.is_null()) return MeasurementPtr{};
        if (!json.is_object()) return std::nullopt;
        return MeasurementPtr(Measurement::fromJson(json));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool looksLikeStoredMeasurement(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    return first != std::string_view::npos && text[first] == '{' && text[last] == '}';
}

StoredLevels storedSpectrumLevels(std::string_view text, std::vector<double>& levels) {
    StoredText in(text);
    if (in.word("null")) return in.atEnd() ? StoredLevels::none : StoredLevels::unsure;
    // A member met twice is left to the decoder, which keeps the last.
    int spectra = 0;
    bool hasSpectrum = false;
    const bool plain = members(in, [&](std::string_view key) {
        if (key != "spectrum") return in.skipValue();
        if (++spectra > 1) return false;
        if (in.word("null")) return true;
        int lists = 0;
        hasSpectrum = true;
        return members(in,
                       [&](std::string_view inner) {
                           if (inner != "levels") return in.skipValue();
                           if (++lists > 1 || !in.take('[')) return false;
                           levels.clear();
                           if (in.take(']')) return true;
                           do {
                               double level = 0.0;
                               if (!in.level(level)) return false;
                               levels.push_back(level);
                           } while (in.take(','));
                           return in.take(']');
                       }) &&
               lists == 1;
    });
    if (!plain || spectra != 1 || !in.atEnd()) return StoredLevels::unsure;
    return hasSpectrum ? StoredLevels::found : StoredLevels::none;
}

}  // namespace orva
