#include "actions/set_afd_config_action.hpp"

#include <stdexcept>

#include "api/request.hpp"
#include "core/config.hpp"
#include "core/logger.hpp"

namespace orva {
namespace {

const Json::json_pointer kSection("/app/autoDownload");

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
    const Json live = parts_.settings.config_data();
    const Json liveSection = live.contains(kSection) ? live.at(kSection) : Json::object();
    const Json& defaults = parts_.settings.defaults();
    const Json defaultSection = defaults.contains(kSection) ? defaults.at(kSection) : Json::object();

    AfdChange change;
    try {
        change = checkedAfdParams(params, liveSection, defaultSection, parts_.folders);
    } catch (const AfdSettingError& e) {
        request.addError(e.what());
        return;
    }

    // A limit below the store's size would let the storage clearing delete downloaded files.
    if (change.sizeLimit) {
        const std::uint64_t size = parts_.afd->currentSize();
        const auto bytes = sizeLimitBytes(change.sizeLimit->first, change.sizeLimit->second);
        if (bytes && belowStoreSize(*bytes, size)) {
            request.addError(sizeLimitRefusal(change.sizeLimit->first, params.value("storageLimitUnit", Json()), size));
            return;
        }
    }

    Json saved;
    parts_.settings.updateConfig([&](Json& data) {
        Json& app = data["app"];
        if (!app.is_object()) app = Json::object();
        Json& section = app["autoDownload"];
        applyAfdChange(section, change, defaultSection);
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
        const auto limit = sizeLimitBytes(value, unit);
        if (!limit) throw std::runtime_error("no size limit in " + value.dump() + " " + unit.dump());
        const Json path = section.value("path", Json(""));
        if (!path.is_string() || path.get<std::string>().empty()) throw std::runtime_error("no download folder");
        const double free = static_cast<double>(parts_.freeSpace(path.get<std::string>()));
        const double needed = static_cast<double>(*limit) - static_cast<double>(parts_.afd->currentSize());
        if (free < needed)
            request.add_to_Response(
                Request::Json{{"Warnings", {"Storage clearing may be required to free up space for downloads."}}});
    } catch (const std::exception& e) {
        logger().error("Error checking storage space: ", e);
    }
}

}  // namespace orva
