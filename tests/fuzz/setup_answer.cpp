// Setup answers decoded, rendered, stored and read back (input: see setupAnswers).
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    Measurement m(fuzz::setupAnswers(data, size));
    m.parse();
    const std::string written = fuzz::replyText(m.header, m.getValues(m.values), "dB");
    // A stored record reads back as the same measurement.
    const auto rebuilt = Measurement::fromJson(m.toJson());
    if (fuzz::replyText(rebuilt->header, rebuilt->getValues(rebuilt->values), "dB") != written) __builtin_trap();
    return 0;
}
