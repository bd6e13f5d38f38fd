// Results answers: first line "<type code> <s|v>", second the setup answer, the rest the
// results answer (also parsed as the averaged results).
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    const auto parts = fuzz::lines(data, size);
    if (parts.size() < 3) return 0;
    MeasurementAnswers answers;
    const auto blank = parts[0].find(' ');
    answers.deviceInfo.type = std::string(parts[0].substr(0, blank));
    if (blank != std::string_view::npos && parts[0].substr(blank + 1) == "v")
        answers.measurementType = MeasurementType::VIBRATION;
    answers.general = std::string(parts[1]);
    const std::size_t head = parts[0].size() + parts[1].size() + 2;
    answers.values.assign(reinterpret_cast<const char*>(data) + head, size - head);
    answers.averaged = answers.values;
    answers.rollingtimes = {900, 3600};
    answers.status = "1";
    Measurement m(answers);
    m.parse();
    // As stored, and converted the way a vibration reply is; the averaged results filtered by name.
    const auto values = m.getValues(m.values);
    if (fuzz::replyText(m.header, values, std::nullopt).empty()) __builtin_trap();
    if (fuzz::replyText(m.header, values, "mm/s").empty()) __builtin_trap();
    if (fuzz::replyText(m.header, m.getValues(m.avergaedvalues, {"LAeq", "aw X"}), "m/s\u00b2").empty()) __builtin_trap();
    return 0;
}
