#pragma once
// The operating system a part of the service works for: its kind, which every choice asks, and
// its name, which goes out where a peer or a message names the system.

#include <string>
#include <string_view>

namespace orva {

// Capitalised: `linux` is a macro in the GNU language modes.
enum class OsKind { Linux, Windows, Darwin, Other };

struct OperatingSystem {
    OsKind kind = OsKind::Other;
    std::string name;  // lower-case, as uname has it: "linux", "darwin", "freebsd"

    // "linux", "windows" and "darwin" are their kinds; every other name is Other and kept.
    static OperatingSystem parse(std::string_view lowerName);
    // The kind with its own name; Other has none.
    static OperatingSystem of(OsKind kind);

    bool is(OsKind other) const { return kind == other; }
    friend bool operator==(const OperatingSystem&, const OperatingSystem&) = default;
};

// What uname tells of the running system, in its own case ("Linux", "Darwin").
struct SystemNames {
    std::string system;
    std::string release;  // the kernel's release
    std::string version;  // the kernel's version text
    std::string machine;
};
// Throws std::runtime_error("uname: <reason>") when uname fails.
SystemNames runningSystemNames();

// The system the process runs on; Linux when uname fails.
OperatingSystem runningOperatingSystem();

}  // namespace orva
