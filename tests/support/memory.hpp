#pragma once
// The resident memory of this process, as the kernel counts it, for tests that show a bound.

#include <fstream>
#include <string>

namespace orva::test {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long procStatusKiB(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0;
}

// Under AddressSanitizer freed memory stays in its quarantine: resident memory shows no bound.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kResidentMemoryIsMeaningful = false;
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif
#else
inline constexpr bool kResidentMemoryIsMeaningful = true;
#endif

inline long residentKiB() { return procStatusKiB("VmRSS"); }
inline long peakResidentKiB() { return procStatusKiB("VmHWM"); }

// Starts a new peak: VmHWM falls back to the current resident size.
inline void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace orva::test
