// Setup answers through the decoder alone (input: see setupAnswers); setup_answer also renders,
// stores and reads them back.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    Measurement m(fuzz::setupAnswers(data, size));
    m.parse();
    if (!m.general_values) __builtin_trap();
    fuzz::checkDecoded(m.values);
    return 0;
}
