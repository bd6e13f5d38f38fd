/*
 * Reads the update server's address and optional authority file from a JSON settings file, and
 * falls back to the closed loopback address when that file cannot be opened.
 */
#include "sim/sim_update_server.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/json.hpp"

namespace orva::sim {

SimUpdateServer simUpdateServer(const std::filesystem::path& folder) {
    std::ifstream in(folder / "sim-update.json");
    if (!in) return {kClosedUpdateServer, std::nullopt};
    std::stringstream text;
    text << in.rdbuf();
    const Json settings = parseOutsideJson(text.str());
    if (!settings.is_object() || !settings.contains("url") || !settings["url"].is_string())
        throw std::runtime_error("sim-update.json needs a \"url\" text");
    SimUpdateServer server{settings["url"].get<std::string>(), std::nullopt};
    // A relative path is kept as written, not resolved against the folder.
    if (settings.contains("caFile")) server.caFile = settings["caFile"].get<std::string>();
    return server;
}

}  // namespace orva::sim
