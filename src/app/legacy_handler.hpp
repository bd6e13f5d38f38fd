#pragma once
// On the KD72 gateway the service's systemd unit must carry "KillMode=process", so that the
// restart program the service starts outlives the service's stop.

#include <filesystem>
#include <iosfwd>
#include <string>

namespace orva {

inline constexpr const char* kServiceFile = "/etc/systemd/system/orvalink.service";

// The unit text with "KillMode=process" at the end of its first [Service] section; unchanged
// when a setting line (not a comment) already names KillMode or there is no [Service] section.
std::string withKillModeProcess(const std::string& unitText);

// Edits the unit file in place (atomically); a missing file is reported on `out`.
void ensure_killmode_process(const std::filesystem::path& path, std::ostream& out);

// Runs the edit on the gateway only (`kd72Serial` not empty).
void runServiceUnitFix(const std::string& kd72Serial, const std::filesystem::path& path, std::ostream& out);

}  // namespace orva
