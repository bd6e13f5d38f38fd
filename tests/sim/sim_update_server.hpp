#pragma once
// The update server of the simulated service: "sim-update.json" beside the executable,
// {"url": base address, "caFile": PEM file of an authority to trust besides the system's}.
// Without the file the address is a closed loopback port, so no check leaves the machine.

#include <filesystem>
#include <optional>
#include <string>

namespace orva::sim {

struct SimUpdateServer {
    std::string url;
    std::optional<std::filesystem::path> caFile;
};

inline constexpr const char* kClosedUpdateServer = "https://127.0.0.1:9/downloads/orvalink";

// Throws std::runtime_error when the file exists but is no such object.
SimUpdateServer simUpdateServer(const std::filesystem::path& folder);

}  // namespace orva::sim
