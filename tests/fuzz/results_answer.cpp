// Results answers: first line "<type code> <s|v>", second the setup answer, the rest the
// results answer (also parsed as the averaged results).
#include "fuzz_support.hpp"

#include "measurement/unit_converter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    const auto parts = fuzz::lines(data, size);
    if (parts.size() < 3) return 0;
    ParseLogCapture quiet;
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
    for (const char* unit : {"dB", "mm/s", "m/s\u00b2"}) {
        MeasurementReply reply = m.get();
        for (auto& v : reply.results) {
            try {
                UnitConverter::convert(*v, unit);
            } catch (const std::invalid_argument&) {
            }
        }
        fuzz::render(reply);
    }
    fuzz::render(m.getaveraged({"LAeq", "aw X"}));
    return 0;
}
