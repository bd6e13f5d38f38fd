// Setup files as clients upload them: whatever the bytes, the reader gives a UTF-8 name that lies
// inside the file, or refuses the file, and the device code comes from bytes 64-65.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/text.hpp"
#include "device/maker_file.hpp"
#include "link/meter_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orva;
    const Bytes bytes(data, data + size);
    try {
        const setupFile file(bytes);
        if (file.size() != size) __builtin_trap();
        if (!isValidUtf8(file.name())) __builtin_trap();
        if (!file.name().empty() && file.name().size() + setupFile::kNameOffset >= size) __builtin_trap();
        if (static_cast<bool>(file) != (size > 0)) __builtin_trap();
        const auto code = file.deviceCode();
        if (code.has_value() != (size >= 66)) __builtin_trap();
        if (code && *code != (data[64] | (data[65] << 8))) __builtin_trap();
        // What a meter command would carry of it is either refused or free of command characters.
        if (isSafeCommandText(file.name()) && file.name().find_first_of(",;#") != std::string::npos) __builtin_trap();
    } catch (const std::invalid_argument&) {
        if (setupFile::nameOf(bytes).has_value()) __builtin_trap();
    }
    const auto header = makerFileHeader(size % 2 ? MakerFileKind::setup : MakerFileKind::weatherStation);
    if (header[0] != 'O' || header[8] != 32) __builtin_trap();
    return 0;
}
