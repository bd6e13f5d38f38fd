// Results answers through the decoder alone (input: see resultsAnswers), so each input costs
// only its decoding; results_answer also renders them.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    const auto answers = fuzz::resultsAnswers(data, size);
    if (!answers) return 0;
    Measurement m(*answers);
    m.parse();
    fuzz::checkDecoded(m.values);
    fuzz::checkDecoded(m.avergaedvalues);
    return 0;
}
