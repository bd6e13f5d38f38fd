// Setup answers: first line the model type code, the rest the answer to "#1;".
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    const auto parts = fuzz::lines(data, size);
    MeasurementAnswers answers;
    answers.deviceInfo.type = std::string(parts[0]);
    const std::size_t head = parts[0].size() + (parts.size() > 1 ? 1 : 0);
    answers.general.assign(reinterpret_cast<const char*>(data) + head, size - head);
    answers.values = "#2,1,R45.3,M60.1,P90.1,g50.2,h51.0,G1,o2,O3;";
    answers.rollingtimes = {900, 3600};
    Measurement m(answers);
    m.parse();
    const std::string written = fuzz::replyText(m.header, m.getValues(m.values), "dB");
    // A stored record reads back as the same measurement.
    const auto rebuilt = Measurement::fromJson(m.toJson());
    if (fuzz::replyText(rebuilt->header, rebuilt->getValues(rebuilt->values), "dB") != written) __builtin_trap();
    return 0;
}
