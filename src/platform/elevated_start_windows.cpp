/*
 * Starts a program through the Windows shell with the "runas" verb after turning its UTF-8 texts
 * into UTF-16; in other builds the same function throws, so callers link everywhere.
 */
#include <stdexcept>

#include "platform/elevated_start.hpp"

#ifdef _WIN32
#include <shellapi.h>
#include <windows.h>
#endif

namespace orva {

#ifdef _WIN32
namespace {

// The first call only measures and the second fills. An empty text returns early because the
// conversion rejects a length of 0. The explicit size leaves the terminator out of the count.
std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring converted(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), converted.data(), length);
    return converted;
}

}  // namespace

bool shellExecuteElevated(const std::string& file, const std::string& parameters) {
    const std::wstring wideFile = wide(file);
    const std::wstring wideParameters = wide(parameters);
    const HINSTANCE result =
        ShellExecuteW(nullptr, L"runas", wideFile.c_str(), wideParameters.c_str(), nullptr, SW_SHOWNORMAL);
    // Values up to 32 are the shell's error codes.
    return reinterpret_cast<INT_PTR>(result) > 32;
}
#else
bool shellExecuteElevated(const std::string&, const std::string&) {
    throw std::runtime_error("The elevated start of Windows is not part of this build");
}
#endif

}  // namespace orva
