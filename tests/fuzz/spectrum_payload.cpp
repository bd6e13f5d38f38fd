// Spectrum readings: byte 0 picks the model, byte 1 the flags (1 FFT, 2 vibration, 4 flag read
// failed, 8 separation read failed), byte 2 the spectrum type, byte 3 the separation (an index
// into the values meters use, or any double from bytes 4-11 when it is 255), then the binary
// payload of signed 16-bit little-endian levels.
#include <cstring>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    if (size < 4) return 0;
    static const char* const models[] = {"617", "619", "620", "624", "640", "663", "664", "611"};
    static const char* const types[] = {"3", "15", "16", "6", "2", "0", "?"};
    static const double separations[] = {0.8, 1.0, 3.15, 20.0, 25.0, 0.0, 3.125, 0.04875, 1.5625, 0.001};
    const std::string model = models[data[0] % 8];
    const std::uint8_t flags = data[1];
    std::size_t offset = 4;
    double separation = separations[data[3] % 10];
    if (data[3] == 255 && size >= 12) {
        std::memcpy(&separation, data + 4, sizeof separation);
        offset = 12;
    }
    MeasurementAnswers answers;
    answers.deviceInfo.type = model;
    answers.general = "#1,F2:1,A1,f2;";
    answers.values = "#2,1,R45.3;";
    answers.spectrumtype = types[data[2] % 7];
    answers.measurementType = (flags & 2) != 0 ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    SpectrumData spectrum;
    // Meters send at most a few thousand lines; cap the input so each run stays short.
    spectrum.levels = decodeSpectrumLevels(data + offset, std::min<std::size_t>(size - offset, 8192));
    if ((flags & 4) == 0) spectrum.isFFT = (flags & 1) != 0;
    if ((flags & 8) == 0) spectrum.separation = separation;
    answers.spectrumval = spectrum;
    Measurement m(answers);
    m.parse();
    try {
        fuzz::writeSpectrum(m, std::nullopt);
        fuzz::writeSpectrum(m, "mm/s");
        // The band values of the reply object agree with the bands written.
        const auto bands = m.spectrumBands();
        if (bands && m.get_spectrum().results.size() != bands->bands()) __builtin_trap();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
