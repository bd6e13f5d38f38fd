#pragma once
// Labels of spectrum bands by band count, position and model: "31.5", "1.25k", "Total A".

#include <string>
#include <string_view>
#include <vector>

namespace orva {

class SpectrumLabel {
public:
    // Label of band `index` of a spectrum of `size` values from a meter of type code `s`.
    // The table is chosen by size first, then by model; "" when there is none.
    static std::string getLabel(int size, int index, std::string_view s = {});
    // Entry `index` of the KX63/KX64 one-third-octave table, "" beyond it.
    static std::string label63(int index);
    // One-sixth (octave 6) and one-twelfth (octave 12) octave band labels from the band formula.
    static std::string calculate19Label(int index, int octave, bool isFullRange);

    // The fixed tables, for tests and diagnostics.
    static const std::vector<std::string>& table(std::string_view tableName);
};

}  // namespace orva
