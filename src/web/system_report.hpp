#pragma once
// The diagnostic bundle's "system_info.txt": the machine, memory, network, this build and the
// processor load, or the short fallback report when the machine cannot be read.

#include <string>

#include "web/system_info.hpp"

namespace orva {

// The build section: the program's version, the language implementation, the compiler and the
// build's date.
struct BuildIdentity {
    std::string version;
    std::string implementation;
    std::string compiler;
    std::string build;
};
BuildIdentity thisBuild(const std::string& version);

// The report, lines ended by "\n". A failure outside the guarded parts (network, one interface's
// statistics, the processor frequency) gives the fallback report instead; one that the fallback
// report's first two lines cannot survive is thrown.
std::string systemReport(SystemInfoProvider& info, const BuildIdentity& build);

// Whole seconds as "5:07:09", "1 day, 2:03:04" or "3 days, 5:07:09".
std::string uptimeText(long long seconds);

}  // namespace orva
