/*
 * Builds the identity record of a meter and finds its display name in a JSON map that is loaded
 * once per process. The map is reached through instance(), whose first call fixes its content, so
 * the assets path has to be set before that; a later setAssetsPath() changes the path but not the
 * map. DeviceInfo asks the map by type and subtype and falls back to a name made from the type.
 */
#include "device/device_info.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/logger.hpp"

namespace orva {

namespace {
std::mutex pathMutex;
std::filesystem::path& assetsPath() {
    static std::filesystem::path path;
    return path;
}
}  // namespace

void SubtypeMap::setAssetsPath(const std::filesystem::path& assets) {
    std::lock_guard lock(pathMutex);
    assetsPath() = assets;
}

const SubtypeMap& SubtypeMap::instance() {
    static const SubtypeMap map = [] {
        std::filesystem::path dir;
        {
            // The lock covers only the copy of the path, so the file is read without holding it.
            std::lock_guard lock(pathMutex);
            dir = assetsPath();
        }
        if (dir.empty()) dir = std::filesystem::path("assets");
        return load(dir / "subtypeMap.json");
    }();
    return map;
}

SubtypeMap SubtypeMap::load(const std::filesystem::path& file) {
    SubtypeMap map;
    try {
        std::ifstream in(file);
        if (!in) throw std::runtime_error("cannot open " + file.string());
        const auto json = nlohmann::json::parse(in);
        if (!json.is_object()) throw std::runtime_error("not a JSON object");
        for (const auto& [type, subtypes] : json.items()) {
            // An entry of the wrong shape is skipped by itself, which keeps the rest of the names
            // usable.
            if (!subtypes.is_object()) continue;
            for (const auto& [subtype, name] : subtypes.items()) {
                if (name.is_string()) map.names_[type][subtype] = name.get<std::string>();
            }
        }
    } catch (const std::exception& e) {
        logger().error("Error loading subtypeMap.json:", e.what(), "- display names fall back to KX + type");
    }
    return map;
}

std::string SubtypeMap::lookup(const std::string& type, const std::string& subtype) const {
    const auto t = names_.find(type);
    if (t == names_.end()) return {};
    const auto s = t->second.find(subtype);
    return s == t->second.end() ? std::string() : s->second;
}

std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        // High half first, so the byte 0x3A becomes "3a" and the 32-byte digest gives 64
        // characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// The hash is taken from the member serial, not from the moved-from parameter, so serial must stay
// declared before hashedSerial.
DeviceInfo::DeviceInfo(std::string serial_, std::string type_, std::string firmware_, std::string deviceName_,
                       std::string memorySize_, std::string subtype_, const SubtypeMap& map)
    : serial(std::move(serial_)),
      type(std::move(type_)),
      subtype(std::move(subtype_)),
      hashedSerial(sha256Hex(serial)),
      firmware(std::move(firmware_)),
      deviceName(std::move(deviceName_)),
      memorySize(std::move(memorySize_)) {
    name = map.lookup(type, subtype);
    // A subtype mapped to empty text also ends up here, as lookup() answers both cases alike.
    if (name.empty()) name = SubtypeMap::fallbackName(type);
}

}  // namespace orva
