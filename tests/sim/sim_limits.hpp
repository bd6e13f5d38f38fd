#pragma once
// Shorter bounds of file answers and archives for the simulated service: "sim-limits.json" beside
// the executable, {"fileStallMs": ..., "fileClientStallMs": ..., "spillPerArchive": ...,
// "spillTotal": ...}; each may be left out. Without the file the service keeps its own. Test
// code: never installed.

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/gateway_services.hpp"
#include "core/json.hpp"
#include "core/logger.hpp"

namespace orva::sim {

inline void applySimLimits(const std::filesystem::path& folder, GatewayOptions& options) {
    std::ifstream in(folder / "sim-limits.json");
    if (!in) return;
    try {
        const Json limits = Json::parse(in);
        auto& answers = options.fileAnswers;
        if (limits.contains("fileStallMs"))
            answers.producerStall = std::chrono::milliseconds(limits["fileStallMs"].get<long long>());
        if (limits.contains("fileClientStallMs")) {
            answers.clientStall = std::chrono::milliseconds(limits["fileClientStallMs"].get<long long>());
        }
        if (limits.contains("spillPerArchive"))
            answers.spillPerArchive = limits["spillPerArchive"].get<std::uint64_t>();
        if (limits.contains("spillTotal")) answers.spillTotal = limits["spillTotal"].get<std::uint64_t>();
    } catch (const std::exception& e) {
        logger().error("sim-limits.json:", e.what());
    }
}

}  // namespace orva::sim
