/*
 * Turns system names into kinds and back through one table, and asks uname for the running system,
 * whose name goes through the same parse.
 */
#include "core/operating_system.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace orva {
namespace {

constexpr std::array<std::pair<OsKind, std::string_view>, 3> kOsNames{{
    {OsKind::Linux, "linux"},
    {OsKind::Windows, "windows"},
    {OsKind::Darwin, "darwin"},
}};

}  // namespace

// The comparison is exact, so "Linux" would come out as Other; callers lower-case first.
OperatingSystem OperatingSystem::parse(std::string_view lowerName) {
    for (const auto& [kind, name] : kOsNames)
        if (name == lowerName) return {kind, std::string(name)};
    return {OsKind::Other, std::string(lowerName)};
}

OperatingSystem OperatingSystem::of(OsKind kind) {
    for (const auto& [known, name] : kOsNames)
        if (known == kind) return {kind, std::string(name)};
    // Other is not in the table, so it ends here with an empty name.
    return {};
}

SystemNames runningSystemNames() {
    utsname info{};
    if (::uname(&info) != 0) throw std::runtime_error(std::string("uname: ") + std::strerror(errno));
    return {info.sysname, info.release, info.version, info.machine};
}

OperatingSystem runningOperatingSystem() {
    std::string name;
    try {
        name = runningSystemNames().system;
    } catch (const std::runtime_error&) {
        name = "linux";
    }
    // The unsigned char parameter matters: tolower is undefined for negative char values.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return OperatingSystem::parse(name);
}

}  // namespace orva
