/*
 * Takes a whole settings object in two stages: checkedSettings() restores masked secrets and
 * checks the result, then applyLater() stores it from a delayed task. Faults found by the check
 * reach the client, while those met in storing are only logged. The reload event is triggered
 * within the request itself and does not wait for the delayed change.
 */
#include "actions/set_config_action.hpp"

#include <stdexcept>

#include "actions/download_store_usage.hpp"
#include "actions/meter_params.hpp"
#include "api/request.hpp"
#include "core/config.hpp"
#include "core/delayed_tasks.hpp"
#include "core/event_manager.hpp"
#include "core/logger.hpp"
#include "core/secrets.hpp"
#include "core/setting_rules.hpp"

namespace orva {

// Walks both trees in step and passes null down where stored has no counterpart, so a masked
// secret below such a place is removed and the mask is not saved as its value.
void restoreMaskedSecrets(Json& settings, const Json& stored) {
    if (settings.is_object()) {
        for (auto it = settings.begin(); it != settings.end();) {
            // contains() comes first because operator[] on a const object requires the key to
            // exist.
            const Json* kept = stored.is_object() && stored.contains(it.key()) ? &stored[it.key()] : nullptr;
            if (isSecretKey(it.key()) && it->is_string() && it->get_ref<const std::string&>() == kMaskedSecret) {
                if (!kept) {
                    // erase() returns the member after the removed one, so the ++it below must be
                    // skipped or that member would be passed over.
                    it = settings.erase(it);
                    continue;
                }
                *it = *kept;
            } else {
                restoreMaskedSecrets(*it, kept ? *kept : Json());
            }
            ++it;
        }
    } else if (settings.is_array()) {
        // Items are paired by position: with three sent and two stored, the third is paired with
        // null.
        for (std::size_t i = 0; i < settings.size(); ++i)
            restoreMaskedSecrets(settings[i], stored.is_array() && i < stored.size() ? stored[i] : Json());
    }
}

setConfigAction::setConfigAction(Parts parts) : parts_(std::move(parts)) {
    setName("setConfig");
    setTokenRequire(EtokenRequireLevel::requireOnAccessPoint);
}

Json setConfigAction::checkedSettings(Json params) const {
    const Json live = parts_.settings.config_data();
    const Json& defaults = parts_.settings.defaults();
    // Must come before wrongSettings(), so that the rules judge the restored values and not the
    // mask.
    restoreMaskedSecrets(params, live);
    const auto wrong = wrongSettings(params, defaults, "", 1);
    if (!wrong.empty()) throw AfdSettingError(wrongSettingText(wrong.front(), params));

    Json& app = params["app"];
    if (!app.contains("autoDownload")) return params;
    const Json::json_pointer section("/app/autoDownload");
    const Json liveSection = live.contains(section) ? live.at(section) : Json();
    const Json defaultSection = defaults.contains(section) ? defaults.at(section) : Json();
    Json& afd = app["autoDownload"];
    afd = checkedAutoDownloadSection(afd, liveSection, defaultSection, parts_.folders, "app.autoDownload");

    // A refused limit is thrown as AfdSettingError, so execute() answers it like a wrong member.
    if (const auto limit = RequestedSizeLimit::newIn(afd, liveSection)) {
        if (const auto refusal = limit->refusalFor(parts_.downloadStore->currentSize()))
            throw AfdSettingError(*refusal);
    }
    return params;
}

void setConfigAction::applyLater(std::function<void(Config&)> change) {
    // The task captures the Config and not the action, so it can run after the action is gone, but
    // the Config must outlive it.
    Config& settings = parts_.settings;
    parts_.delayedTasks->runAfter(parts_.delay, [&settings, change = std::move(change)] {
        try {
            change(settings);
        } catch (const std::exception& e) {
            // The client has its answer already; the settings stay as they were.
            logger().error("Error applying the new settings:", e);
        }
    });
}

void setConfigAction::execute(Request& request, const ActionExtras&) {
    Request::Json& command = request.command();
    const auto paramsAt = command.find("Params");
    if (paramsAt == command.end()) throw std::invalid_argument("setConfig without \"Params\"");
    // A copy, because erasing "Reload" from command below can invalidate iterators into it.
    const Json params = *paramsAt;

    bool reload = false;
    if (const auto flag = command.find("Reload"); flag != command.end()) {
        reload = isTruthy(*flag);
        command.erase(flag);
    }
    logger().info(LogType::general, "setConfig reload", reload);

    // A true "default" wins over "app" and "ui", which are then neither checked nor stored. A
    // request with none of the three changes no setting but can still trigger the reload.
    if (isTruthy(params.value("default", Json()))) {
        applyLater([](Config& settings) { settings.set_default(); });
    } else if (params.contains("app") && params.contains("ui")) {
        Json checked;
        try {
            checked = checkedSettings(params);
        } catch (const AfdSettingError& e) {
            request.addError(e.what());
            return;
        }
        applyLater([checked = std::move(checked)](Config& settings) { settings.set_new_config(checked); });
    } else if (params.contains("app") || params.contains("ui")) {
        request.addError(missingParameterText(params.contains("app") ? "ui" : "app"));
        return;
    }

    // Refused settings have returned above, so they trigger no reload.
    if (reload && parts_.eventManager) {
        try {
            parts_.eventManager->trigger(EventName::SET_CONFIG);
        } catch (const std::exception& e) {
            request.addError("Error sending reloadUI");
            logger().error("error sending reload", e);
        }
    }
}

}  // namespace orva
