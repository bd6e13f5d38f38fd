#include "actions/set_afd_config_action.hpp"

#include <optional>
#include <stdexcept>

#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"

namespace orva {
namespace {

const Json::json_pointer kSection("/app/autoDownload");

std::string parameter(const char* key) { return "The \"" + std::string(key) + "\" parameter"; }

// A copy of the member, or an empty object when it is none.
Json objectMember(const Json& parent, const char* key) {
    const auto member = parent.find(key);
    return member != parent.end() && member->is_object() ? *member : Json::object();
}

// Every value of one request, checked and in the form it is stored in.
struct AfdChange {
    std::optional<Json> enabled, deleteAfterDownload, storageEnabled, dateEnabled;
    std::optional<std::string> path;
    std::optional<Json> filters;
    std::optional<std::pair<Json, std::string>> sizeLimit, ageLimit;  // count, unit
};

}  // namespace

setAfdConfigAction::setAfdConfigAction(Parts parts) : parts_(std::move(parts)) {
    setName("setAfdConfig");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

void setAfdConfigAction::execute(Request& request, const ActionExtras&) {
    const auto& command = request.command();
    const auto paramsAt = command.find("Params");
    if (paramsAt == command.end()) throw std::invalid_argument("setAfdConfig without \"Params\"");
    const Json& params = *paramsAt;
    const auto param = [&](const char* key) { return params.value(key, Json()); };

    const Json live = parts_.settings.config_data();
    const Json liveSection = live.contains(kSection) ? live.at(kSection) : Json::object();
    const Json& defaults = parts_.settings.defaults();
    const Json defaultSection = defaults.contains(kSection) ? defaults.at(kSection) : Json::object();

    AfdChange change;
    try {
        const std::pair<const char*, std::optional<Json>*> switches[] = {
            {"enabled", &change.enabled},
            {"deleteAfterDownload", &change.deleteAfterDownload},
            {"enableStorageClearing", &change.storageEnabled},
            {"enableDateClearing", &change.dateEnabled}};
        for (const auto& [key, target] : switches) {
            const Json value = param(key);
            if (value.is_null()) continue;
            checkSwitch(value, parameter(key));
            *target = value;
        }
        const Json path = param("path");
        if (isTruthy(path)) {
            // The folder the settings hold already (perhaps chosen on the desktop) stays as it is.
            const bool held = liveSection.is_object() && liveSection.contains("path") &&
                              liveSection["path"] == path;
            change.path = held ? path.get<std::string>() : parts_.folders.resolve(path, parameter("path")).string();
        }
        if (const Json filters = param("filters"); !filters.is_null())
            change.filters = checkedFilters(filters, defaultSection.value("filters", Json::object()), parameter("filters"));

        const Json sizeCount = params.value("storageLimit", Json(0)), sizeUnit = param("storageLimitUnit");
        if (isTruthy(sizeCount)) checkPositiveNumber(sizeCount, parameter("storageLimit"));
        if (isTruthy(sizeUnit)) {
            const std::string unit = checkedSizeUnit(sizeUnit, parameter("storageLimitUnit"));
            if (isTruthy(sizeCount)) change.sizeLimit.emplace(sizeCount, unit);
        }
        const Json ageCount = param("storageTimeLimit"), ageUnit = param("storageTimeUnit");
        if (isTruthy(ageCount)) checkPositiveNumber(ageCount, parameter("storageTimeLimit"));
        if (isTruthy(ageUnit)) {
            const std::string unit = checkedAgeUnit(ageUnit, parameter("storageTimeUnit"));
            if (isTruthy(ageCount)) change.ageLimit.emplace(ageCount, unit);
        }
    } catch (const AfdSettingError& e) {
        request.addError(e.what());
        return;
    }

    // A limit below the store's size would let the storage clearing delete downloaded files.
    if (change.sizeLimit) {
        const std::uint64_t size = parts_.afd->currentSize();
        const auto bytes = sizeLimitBytes(change.sizeLimit->first, change.sizeLimit->second);
        if (bytes && *bytes < static_cast<double>(size)) {
            request.addError(sizeLimitRefusal(change.sizeLimit->first, param("storageLimitUnit"), size));
            return;
        }
    }

    Json saved;
    parts_.settings.updateConfig([&](Json& data) {
        Json& app = data["app"];
        if (!app.is_object()) app = Json::object();
        Json& section = app["autoDownload"];
        if (!section.is_object()) section = defaultSection;
        Json clearing = objectMember(section, "storageClearing");
        Json storage = objectMember(clearing, "storage");
        Json date = objectMember(clearing, "date");
        if (change.sizeLimit) {
            storage["value"] = change.sizeLimit->first;
            storage["unit"] = change.sizeLimit->second;
        }
        if (change.enabled) section["enabled"] = *change.enabled;
        if (change.path) section["path"] = *change.path;
        if (change.deleteAfterDownload) section["deleteAfterDownload"] = *change.deleteAfterDownload;
        if (change.filters) section["filters"] = *change.filters;
        if (change.storageEnabled) storage["enabled"] = *change.storageEnabled;
        if (change.dateEnabled) date["enabled"] = *change.dateEnabled;
        if (change.ageLimit) {
            date["value"] = change.ageLimit->first;
            date["unit"] = change.ageLimit->second;
        }
        clearing["storage"] = std::move(storage);
        clearing["date"] = std::move(date);
        section["storageClearing"] = std::move(clearing);
        saved = section;
    });
    warnOnShortSpace(request, saved);
}

// Runs after every save, whether or not the size limit is switched on.
void setAfdConfigAction::warnOnShortSpace(Request& request, const Json& section) {
    try {
        const Json storage = section.value("storageClearing", Json::object()).value("storage", Json::object());
        const Json value = storage.value("value", Json(0));
        const Json unit = storage.value("unit", Json());
        if (!unit.is_string()) throw std::runtime_error("the size unit is not text");
        const auto limit = sizeLimitBytes(value, unit.get<std::string>());
        if (!limit) throw std::runtime_error("no size limit in " + value.dump() + " " + unit.dump());
        const Json path = section.value("path", Json(""));
        if (!path.is_string() || path.get<std::string>().empty()) throw std::runtime_error("no download folder");
        const double free = static_cast<double>(parts_.freeSpace(path.get<std::string>()));
        const double needed = *limit - static_cast<double>(parts_.afd->currentSize());
        if (free < needed)
            request.add_to_Response(
                Request::Json{{"Warnings", {"Storage clearing may be required to free up space for downloads."}}});
    } catch (const std::exception& e) {
        logger().error("Error checking storage space: ", e);
    }
}

}  // namespace orva
