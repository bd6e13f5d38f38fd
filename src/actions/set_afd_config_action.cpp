/*
 * Checks a change of the download settings against the live section and the defaults, saves it in
 * one updateConfig() call, then compares the free disk space with the saved limit. A refusal
 * returns before the save.
 */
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
    // A section missing at any step of the path is replaced by an empty object, so the check still
    // has something to compare with.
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

    if (change.sizeLimit) {
        if (const auto refusal = change.sizeLimit->refusalFor(parts_.afd->currentSize())) {
            request.addError(*refusal);
            return;
        }
    }

    Json saved;
    parts_.settings.updateConfig([&](Json& data) {
        Json& app = data["app"];
        if (!app.is_object()) app = Json::object();
        Json& section = app["autoDownload"];
        applyAfdChange(section, change, defaultSection);
        // Copied inside the update, so the space check sees what this request stored even if
        // another request changes the settings meanwhile.
        saved = section;
    });
    warnOnShortSpace(request, saved);
}

// Runs after every save, whether or not the size limit is switched on.
void setAfdConfigAction::warnOnShortSpace(Request& request, const Json& section) {
    try {
        const std::int64_t limit = StoredAutoDownload::read(section).sizeLimitBytes();
        const Json path = section.value("path", Json(""));
        if (!path.is_string() || path.get<std::string>().empty()) throw std::runtime_error("no download folder");
        const double free = static_cast<double>(parts_.freeSpace(path.get<std::string>()));
        // With a limit of 10 GB and 4 GB stored, 6 GB must be free, so 5 GB gives the warning. In
        // double the difference can go below zero when the store is over its limit, and no warning
        // follows.
        const double needed = static_cast<double>(limit) - static_cast<double>(parts_.afd->currentSize());
        if (free < needed)
            request.add_to_Response(
                Request::Json{{"Warnings", {"Storage clearing may be required to free up space for downloads."}}});
    } catch (const std::exception& e) {
        // The settings are saved by now, so a failed space check is only logged and adds no error
        // to the reply.
        logger().error("Error checking storage space: ", e);
    }
}

}  // namespace orva
