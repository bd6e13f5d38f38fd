// Results answers decoded and rendered as the replies show them (input: see resultsAnswers).
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    const auto answers = fuzz::resultsAnswers(data, size);
    if (!answers) return 0;
    Measurement m(*answers);
    m.parse();
    // As stored, and converted the way a vibration reply is; the averaged results filtered by name.
    const auto values = m.getValues(m.values);
    if (fuzz::replyText(m.header, values, std::nullopt).empty()) __builtin_trap();
    if (fuzz::replyText(m.header, values, "mm/s").empty()) __builtin_trap();
    if (fuzz::replyText(m.header, m.getValues(m.avergaedvalues, {"LAeq", "aw X"}), "m/s\u00b2").empty())
        __builtin_trap();
    return 0;
}
