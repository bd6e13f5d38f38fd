/*
 * Lays out the levels of one reading as named bands and builds a value object for each band.
 * layout() chooses from the model's spectrum kind, the level count and the FFT flag how many axes
 * the levels hold and which labels name them; parse() walks that layout. Label lists come from one
 * memo shared by all callers behind a mutex, so layouts with the same key normally point at the
 * same unchanging list.
 */
#include "measurement/spectrum_parser.hpp"

#include <bit>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "device/meter_models.hpp"
#include "measurement/spectrum_label.hpp"
#include "measurement/value.hpp"

namespace orva {
namespace {

using Labels = std::vector<std::string>;
using SharedLabels = std::shared_ptr<const Labels>;

// FFT line labels: `places` decimals, more when that is needed to tell adjacent lines apart
// (the spectrum history groups series by label, so two lines must never share one).
Labels fftLabels(double separation, std::size_t count, int places) {
    Labels labels(count);
    for (int extra = 0; extra <= 8; ++extra) {
        bool unique = true;
        for (std::size_t i = 0; i < count; ++i) {
            labels[i] = shortestRepr(roundToPlaces(separation * static_cast<double>(i), places + extra));
            // Line positions move in one direction with i, so equal labels can only be neighbours
            // and one comparison per line is enough.
            if (i > 0 && labels[i] == labels[i - 1]) unique = false;
        }
        // With a separation of zero all lines lie at zero, and more decimals would not part them.
        if (unique || separation == 0.0) break;
    }
    return labels;
}

// Throws only when the separation could not be read; a separation of zero passes.
double required(const std::optional<double>& separation) {
    if (!separation) throw std::runtime_error("Missing spectrum separation");
    return *separation;
}

// What a label list depends on; the separation by its bits, so every double is a key of its own.
enum class LabelSource { table, kx20Axes, kx63Table, kx63Fft, kx19Fft, fractional };
// Two requests share a list exactly when all four fields agree, so whatever changes the labels has
// to be in here. Fields that a source has no use for are set to 0.
struct LabelKey {
    LabelSource source;
    std::size_t count;
    // Comparing integers gives std::map a strict order even for NaN, which a double member would
    // not.
    std::uint64_t separationBits;
    int detail;  // table: the model class; kx63Table: first entry; fractional: octave and range

    auto operator<=>(const LabelKey&) const = default;
};

// Label lists are a pure function of their key; a meter keeps one layout for as long as its
// setup stays, so every poll after the first finds its labels here. Bounded: readings of odd
// shapes cannot grow it without end.
class LabelMemo {
public:
    template <class Make>
    SharedLabels get(const LabelKey& key, Make make) {
        {
            std::lock_guard lock(mutex_);
            if (auto it = lists_.find(key); it != lists_.end()) return it->second;
        }
        // Made outside the lock, so a slow make() does not hold up other threads. Two threads may
        // then make the same list at once.
        auto made = std::make_shared<const Labels>(make());
        std::lock_guard lock(mutex_);
        // Clearing drops only the memo's own references; layouts handed out earlier keep their
        // lists alive.
        if (lists_.size() >= kMaxLists) lists_.clear();
        // emplace leaves an entry that another thread added meanwhile in place, and that entry is
        // what is returned.
        return lists_.emplace(key, std::move(made)).first->second;
    }

private:
    static constexpr std::size_t kMaxLists = 64;
    std::mutex mutex_;
    std::map<LabelKey, SharedLabels> lists_;
};

LabelMemo& labelMemo() {
    static LabelMemo memo;
    return memo;
}

// The model classes getLabel tells apart beyond the band count.
int modelClass(const std::string& deviceType) { return static_cast<int>(bandLabelModel(deviceType).bandLabels); }

// Keyed by the model class and not by the type text, so device types of one class share a list.
SharedLabels tableLabels(std::size_t m, const std::string& deviceType) {
    return labelMemo().get(LabelKey{LabelSource::table, m, 0, modelClass(deviceType)}, [&] {
        Labels labels;
        labels.reserve(m);
        for (std::size_t i = 0; i < m; ++i)
            labels.push_back(SpectrumLabel::getLabel(static_cast<int>(m), static_cast<int>(i), deviceType));
        return labels;
    });
}

}  // namespace

std::vector<double> decodeSpectrumLevels(const std::uint8_t* data, std::size_t size) {
    std::vector<double> out;
    out.reserve(size / 2);
    // Written as i + 1 < size because size - 1 would wrap around for an empty answer.
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        // The cast to a signed 16-bit type brings back the sign: bytes 9C FF form 0xFF9C, which is
        // -100 and so -1.0 dB.
        const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>(data[i]) |
                                                   static_cast<std::uint16_t>(data[i + 1] << 8));
        out.push_back(raw / 100.0);
    }
    return out;
}

// The keys are looked up by exact equality, so a separation must be the very double written here;
// 3.15 gives step 6.
const std::map<double, int>& SpectrumParser::separationSteps() {
    static const std::map<double, int> steps{{0.8, 0},  {1.0, 1},   {1.25, 2},  {1.6, 3},   {2.0, 4},
                                             {2.5, 5},  {3.15, 6},  {4.0, 7},   {5.0, 8},   {6.3, 9},
                                             {8.0, 10}, {10.0, 11}, {12.5, 12}, {16.0, 13}, {20.0, 14}};
    return steps;
}

SpectrumLayout SpectrumParser::layout(const std::optional<SpectrumData>& spectrum, const std::string& deviceType,
                                      bool isVibrations, const std::string& spectrumType,
                                      const MeasurementGeneral* general) {
    if (!spectrum) throw std::runtime_error("No spectrum to parse");
    // A flag that could not be read counts as a spectrum that is not FFT.
    const bool isFFT = spectrum->isFFT.value_or(false);
    const std::size_t m = spectrum->levels.size();
    auto& memo = labelMemo();

    SpectrumLayout out;
    auto threeAxes = [&](SharedLabels labels, std::size_t stride) {
        out.labels = std::move(labels);
        out.axes = 3;
        out.stride = stride;
        out.listValued = true;
    };
    // Set before the branches because threeAxes() overrides it: three-axis bands are lists even
    // when the reading is no vibration.
    out.listValued = isVibrations;

    const SpectrumKind kind = meterModel(deviceType).spectrum;
    // 108 levels are three blocks of 36 bands. With another count this kind falls through to the
    // last two branches, which refuse vibrations and use the size table otherwise.
    if (kind == SpectrumKind::kx20Axes && m == 108) {
        threeAxes(memo.get(LabelKey{LabelSource::kx20Axes, 36, 0, 0},
                           [&] {
                               Labels labels;
                               for (int i = 0; i < 36; ++i)
                                   labels.push_back(SpectrumLabel::getLabel(108, i, deviceType));
                               return labels;
                           }),
                  36);
    } else if (kind == SpectrumKind::kx63Axes) {
        // Whole division: 100 levels give 33 bands per axis, and the last level lies outside the
        // layout.
        const std::size_t n = m / 3;
        if (!isFFT) {
            const auto& steps = separationSteps();
            // A missing separation and one that is not in the table end in the same error.
            const auto step = spectrum->separation ? steps.find(*spectrum->separation) : steps.end();
            if (step == steps.end()) throw std::runtime_error("Error getting 663 label offset");
            // Fractional-octave bands of these models always follow their own table, whatever
            // the band count.
            const int first = step->second;
            // The first entry is part of the key since it shifts the whole list: separation 1.25
            // gives step 2, so band 0 takes entry 2 and band 5 entry 7.
            threeAxes(memo.get(LabelKey{LabelSource::kx63Table, n, 0, first},
                               [&] {
                                   Labels labels;
                                   labels.reserve(n);
                                   for (std::size_t i = 0; i < n; ++i)
                                       labels.push_back(SpectrumLabel::label63(static_cast<int>(i) + first));
                                   return labels;
                               }),
                      n);
        } else {
            const double separation = required(spectrum->separation);
            threeAxes(memo.get(LabelKey{LabelSource::kx63Fft, n, std::bit_cast<std::uint64_t>(separation), 0},
                               [&] { return fftLabels(separation, n, 1); }),
                      n);
        }
    } else if (kind == SpectrumKind::fftWithTotal) {
        if (isFFT) {
            // Without this check m - 1 below would wrap around to a huge line count.
            if (m == 0) throw std::runtime_error("FFT spectrum without total");
            const double separation = required(spectrum->separation);
            // The last level is the total, so m levels make m - 1 lines and one "Total"; a single
            // level is the total alone.
            out.labels = memo.get(LabelKey{LabelSource::kx19Fft, m, std::bit_cast<std::uint64_t>(separation), 0}, [&] {
                Labels labels = fftLabels(separation, m - 1, 2);
                labels.emplace_back("Total");
                return labels;
            });
        } else if (spectrumType == "1/6 Octave" || spectrumType == "1/12 Octave") {
            // The last three levels are the totals; exactly three levels are accepted and give no
            // bands before them.
            if (m < 3) throw std::runtime_error("Fractional octave spectrum without totals");
            if (general == nullptr) throw std::runtime_error("Fractional octave spectrum without setup");
            const auto bandSetting = general->other.find("band");
            // A setup without a "band" entry counts as full range.
            const bool fullband = bandSetting == general->other.end() || bandSetting->second == "Full";
            const int octave = spectrumType == "1/6 Octave" ? 6 : 12;
            // Octave and range are packed into one number without clashes: 12 or 13 for sixths, 24
            // or 25 for twelfths.
            out.labels = memo.get(LabelKey{LabelSource::fractional, m, 0, octave * 2 + (fullband ? 1 : 0)}, [&] {
                Labels labels;
                labels.reserve(m);
                for (std::size_t i = 0; i + 3 < m; ++i)
                    labels.push_back(SpectrumLabel::calculate19Label(static_cast<int>(i), octave, fullband));
                for (const char* total : {"Total A", "Total C", "Total Z"}) labels.emplace_back(total);
                return labels;
            });
        } else {
            out.labels = tableLabels(m, deviceType);
        }
    } else if (isVibrations) {
        throw std::runtime_error("Unsupported vibration spectrum");
    } else {
        out.labels = tableLabels(m, deviceType);
    }
    return out;
}

std::vector<std::unique_ptr<Value>> SpectrumParser::parse(const std::optional<SpectrumData>& spectrum,
                                                          const std::string& deviceType, bool isVibrations,
                                                          const std::string& spectrumType,
                                                          const MeasurementGeneral* general) {
    // Throws when there is no spectrum, so it has to come before the levels are reached through
    // the optional.
    const SpectrumLayout bands = layout(spectrum, deviceType, isVibrations, spectrumType, general);
    const auto& v = spectrum->levels;
    std::vector<std::unique_ptr<Value>> out;
    out.reserve(bands.bands());
    // One buffer serves all bands, since RawValue copies the levels out of it.
    std::vector<double> levels(bands.axes);
    for (std::size_t i = 0; i < bands.bands(); ++i) {
        // In a reading of 108 levels, band 2 takes levels 2, 38 and 74. With one axis the stride
        // of 0 plays no part.
        for (std::size_t a = 0; a < bands.axes; ++a) levels[a] = v[i + a * bands.stride];
        std::string label = (*bands.labels)[i];
        if (isVibrations) {
            out.push_back(std::make_unique<SpectrumValueVibrations>(std::move(label), levels));
        } else if (levels.size() == 1) {
            out.push_back(std::make_unique<SpectrumValue>(std::move(label), levels.front()));
        } else {
            out.push_back(std::make_unique<SpectrumValue>(std::move(label), RawValue(levels)));
        }
    }
    return out;
}

}  // namespace orva
