/*
 * Carries a meter's settings through two forms: a "key=value;" text, and a fixed-layout byte
 * record that holds this text beside a name and a device code. encodeSetup() writes the text with
 * settingsText(), and decodeSetup() checks the layout mark before it gives the text to
 * parseSettingsText(). A key added to one side must be added to the other, or its value falls back
 * to the default on reading. The file functions only put a header before the record or take it
 * off.
 */
#include "sim/sim_setup.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "core/text.hpp"
#include "sim/sim_signal.hpp"

namespace orva::sim {

namespace {

using namespace setup_layout;

constexpr std::uint8_t kMark0 = 'K';
constexpr std::uint8_t kMark1 = 'S';

// Takes the text only if all of it is a number: "12" passes, while "12x", " 12" and an empty text
// fail. `out` may already be changed on failure, so callers must drop it.
template <class T>
bool number(const std::string& text, T& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Keeps six significant digits: 0.8 gives "0.8" and 1000000 gives "1e+06", which number() reads
// back as a double.
std::string shortest(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

}  // namespace

// The three standard profiles come out as "p=213,321,102;" and no rolling times as "R=;". The
// period and spectrum type go in as they are, so they must not contain ';'.
std::string settingsText(const SimSettings& s) {
    std::string profiles;
    for (const auto& p : s.profiles) {
        if (!profiles.empty()) profiles += ',';
        profiles += {p.weighting, p.detector, p.peak};
    }
    std::string rolling;
    for (int r : s.rollingTimes) rolling += (rolling.empty() ? "" : ",") + std::to_string(r);
    return "D=" + s.integrationPeriod + ";M=" + s.spectrumType + ";f=" + std::string(1, s.spectrumFilter) +
           ";p=" + profiles + ";L=" + std::to_string(s.leqIntegration) + ";R=" + rolling +
           ";X=" + std::to_string(s.referenceLevel) + ";A=" + (s.audioBand ? "1" : "0") +
           ";Z=" + (s.vibrationMode ? "1" : "0") + ";S=" + shortest(s.fftSpan) + ";n=" + std::to_string(s.fftLines) +
           ";b=" + shortest(s.lowestBand) + ";";
}

// Starts from the defaults, so a missing key keeps its default, and the last of a repeated key
// wins. One bad item refuses the whole text, so no half-read settings get out.
std::optional<SimSettings> parseSettingsText(const std::string& text) {
    SimSettings s;
    for (const auto& item : splitText(text, ';')) {
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string::npos) return std::nullopt;
        const std::string key = item.substr(0, eq);
        const std::string value = item.substr(eq + 1);
        bool ok = true;
        if (key == "D") {
            s.integrationPeriod = value;
        } else if (key == "M") {
            s.spectrumType = value;
        } else if (key == "f") {
            ok = value.size() == 1;
            if (ok) s.spectrumFilter = value[0];
        } else if (key == "p") {
            s.profiles.clear();
            for (const auto& code : value.empty() ? std::vector<std::string>{} : splitText(value, ',')) {
                if (code.size() != 3) return std::nullopt;
                s.profiles.push_back({code[0], code[1], code[2]});
            }
        } else if (key == "L") {
            ok = number(value, s.leqIntegration);
        } else if (key == "R") {
            s.rollingTimes.clear();
            // An empty value means no rolling times, so it must not reach number(), which refuses
            // an empty text.
            for (const auto& r : value.empty() ? std::vector<std::string>{} : splitText(value, ',')) {
                int seconds = 0;
                if (!number(r, seconds)) return std::nullopt;
                s.rollingTimes.push_back(seconds);
            }
        } else if (key == "X") {
            ok = number(value, s.referenceLevel);
        } else if (key == "A") {
            s.audioBand = value == "1";
        } else if (key == "Z") {
            s.vibrationMode = value == "1";
        } else if (key == "S") {
            ok = number(value, s.fftSpan) && s.fftSpan > 0;
        } else if (key == "n") {
            // fftSeparation() divides by the line count, so zero is refused.
            ok = number(value, s.fftLines) && s.fftLines > 0;
        } else if (key == "b") {
            ok = number(value, s.lowestBand);
        }
        if (!ok) return std::nullopt;
    }
    return s;
}

// A length of 100 becomes 548 and 549 becomes 550. Each filler byte depends on the seed and its
// offset alone: byte 548 is byte 4 of mix(seed, 68).
Bytes encodeSetup(const SimSettings& settings, const std::string& name, std::uint16_t deviceCode, std::size_t length,
                  std::uint64_t seed) {
    length = std::max(length, kMinimumSize);
    length += length % 2;
    Bytes setup(length, 0);
    setup[0] = kMark0;
    setup[1] = kMark1;
    for (std::size_t i = 0; i < std::min(name.size(), kNameSize); ++i)
        setup[kNameOffset + i] = static_cast<std::uint8_t>(name[i]);
    // Low byte first: code 617 (0x0269) is stored as 0x69, 0x02.
    setup[kCodeOffset] = static_cast<std::uint8_t>(deviceCode & 0xFF);
    setup[kCodeOffset + 1] = static_cast<std::uint8_t>(deviceCode >> 8);
    const std::string text = settingsText(settings);
    // At most 511 bytes are copied, so a zero always ends the text.
    std::copy_n(text.begin(), std::min(text.size(), kSettingsSize - 1), setup.begin() + kSettingsOffset);
    // The parameters this simulation does not interpret: calibration tables, texts, triggers.
    for (std::size_t i = kMinimumSize; i < length; ++i)
        setup[i] = static_cast<std::uint8_t>(mix(seed, i / 8) >> (8 * (i % 8)));
    return setup;
}

std::optional<SimSettings> decodeSetup(const Bytes& setup) {
    // The size is tested first, which keeps the mark and the whole settings area within the
    // record.
    if (setup.size() < kMinimumSize || setup[0] != kMark0 || setup[1] != kMark1) return std::nullopt;
    const auto begin = setup.begin() + kSettingsOffset;
    const auto end = std::find(begin, begin + kSettingsSize, std::uint8_t{0});
    return parseSettingsText(std::string(begin, end));
}

// Does not ask for the layout mark, so it also reads records of another layout. A name of the full
// 24 bytes has no closing zero; the search then stops at the field's end.
std::string setupName(const Bytes& setup) {
    if (setup.size() <= kNameOffset) return {};
    const auto begin = setup.begin() + kNameOffset;
    const auto end = std::find(begin, setup.begin() + std::min(setup.size(), kNameOffset + kNameSize), std::uint8_t{0});
    return std::string(begin, end);
}

Bytes setupFileOf(const Bytes& setup) {
    Bytes file{'O', 'r', 'v', 'a', 'P', 'C', 26, 0, 32, 0, 49, 0};
    file.resize(kFileHeaderSize, 0);
    file.insert(file.end(), setup.begin(), setup.end());
    return file;
}

// Needs more than 32 bytes, so a header with no record behind it comes back unchanged.
Bytes setupRecordOf(const Bytes& file) {
    static const std::string magic = "OrvaPC";
    const bool headed = file.size() > kFileHeaderSize && std::equal(magic.begin(), magic.end(), file.begin());
    return headed ? Bytes(file.begin() + kFileHeaderSize, file.end()) : file;
}

}  // namespace orva::sim
