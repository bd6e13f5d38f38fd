#pragma once
// The identity record of one connected meter, and the display-name map "subtypeMap.json".

#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace orva {

// Type code -> subtype -> display name, read once from the asset file.
class SubtypeMap {
public:
    SubtypeMap() = default;
    // A missing or broken file gives an empty map (every meter then gets "KX " + type) and one
    // error record, instead of making every meter unusable.
    static SubtypeMap load(const std::filesystem::path& file);
    // The process-wide map from the assets folder, loaded on first use.
    static const SubtypeMap& instance();
    // Used by instance(); set before the first meter is built (the service passes the assets path).
    static void setAssetsPath(const std::filesystem::path& assets);

    // The mapped name, or empty text.
    std::string lookup(const std::string& type, const std::string& subtype) const;
    void set(const std::string& type, const std::string& subtype, const std::string& name) {
        names_[type][subtype] = name;
    }
    // Type code -> subtype -> name, every entry.
    const std::map<std::string, std::map<std::string, std::string>>& entries() const { return names_; }

    // The name of a meter whose subtype the map does not name.
    static std::string fallbackName(const std::string& type) { return "KX " + type; }

private:
    std::map<std::string, std::map<std::string, std::string>> names_;
};

std::string sha256Hex(const std::string& text);

struct DeviceInfo {
    DeviceInfo() : DeviceInfo("", "", "", "", "", "") {}
    DeviceInfo(std::string serial, std::string type, std::string firmware, std::string deviceName,
               std::string memorySize, std::string subtype, const SubtypeMap& map = SubtypeMap::instance());

    // The records the system builds carry serial, type and subtype only.
    static DeviceInfo identity(std::string serial, std::string type, std::string subtype,
                               const SubtypeMap& map = SubtypeMap::instance()) {
        return DeviceInfo(std::move(serial), std::move(type), "", "", "", std::move(subtype), map);
    }

    std::string serial;
    std::string type;
    std::string subtype;
    std::string hashedSerial;
    std::string firmware;
    std::string deviceName;
    std::string memorySize;
    std::string name;
};

}  // namespace orva
