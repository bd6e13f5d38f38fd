/*
 * Keeps the settings and two channel maps in memory, loads them from JSON files at construction
 * and writes changes back. A change is made on a copy, written to its file, and swapped in only
 * after the write has returned. saveMutex_ is held across those steps to put writers in line,
 * while dataMutex_ covers just the short copies and swaps, so readers do not wait for the disk.
 * Where both are needed saveMutex_ is taken first, and since neither is recursive, code run under
 * one must not call a method that locks it again.
 */
#include "core/config.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "core/constants.hpp"
#include "core/file_writer.hpp"
#include "core/finish_program_manager.hpp"
#include "core/setting_rules.hpp"

namespace orva {
namespace {

// The loader's side of the settings rule: a wrong member is replaced by its default, so one bad
// value cannot stop every start or move a server elsewhere.
void fallBackWrongTypes(Json& value, const Json& defaults, LoggerClass& log) {
    for (const auto& wrong : wrongSettings(value, defaults)) {
        const Json& fallback = defaults.at(wrong.where);
        // Logged before the replacement because the text is made from `value`, which still holds
        // the wrong member here.
        log.warning(wrongSettingText(wrong, value) + ", using the default " + fallback.dump());
        value[wrong.where] = fallback;
    }
}

// Null, false, 0, an empty string and an empty container count as false; "0" and [0] do not.
// loadChannelFile uses this to treat such a version as absent.
bool falsy(const Json& value) {
    return value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
           (value.is_number() && value.get<double>() == 0.0) ||
           (value.is_string() && value.get_ref<const std::string&>().empty()) ||
           ((value.is_array() || value.is_object()) && value.empty());
}

// "token" and "password" match anywhere in the name and in either case, so "accessToken" counts;
// "keyfile" must be the whole name.
bool secretName(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name.find("token") != std::string::npos || name.find("password") != std::string::npos || name == "keyfile";
}

// Channel settings can carry the login token of their requests: kept out of log lines.
Json redacted(const Json& value) {
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& element : value) out.push_back(redacted(element));
        return out;
    }
    if (!value.is_object()) return value;
    // A member with a secret name is replaced whole, even when it holds an object; other members
    // are searched at every depth.
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        out[it.key()] = secretName(it.key()) ? Json("***") : redacted(it.value());
    return out;
}

// Gives compact ASCII text. Invalid UTF-8 turns into the replacement character, where the default
// handler would throw and make the save fail. Member names pass through here too, for their quotes
// and escapes.
std::string scalarText(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

void writeSettingsText(std::string& out, const Json& value, int depth) {
    const bool container = value.is_object() || value.is_array();
    if (!container || value.empty()) {
        out += container ? (value.is_object() ? "{}" : "[]") : scalarText(value);
        return;
    }
    // Depths 0 to 7 are indented; a non-empty container at depth 8 goes on one line, which also
    // bounds this recursion.
    if (depth >= kIndentedSettingsLevels) {
        // Deeper values stay on one line: the file grows with the value, not with its depth.
        out += scalarText(value);
        return;
    }
    const std::string inner(static_cast<std::size_t>(depth + 1) * 4, ' ');
    out += value.is_object() ? "{\n" : "[\n";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        // An array iterator has no key and key() would throw on it.
        if (value.is_object()) {
            out += scalarText(Json(it.key()));
            out += ": ";
        }
        writeSettingsText(out, *it, depth + 1);
    }
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 4, ' ');
    out += value.is_object() ? '}' : ']';
}

constexpr const char* kMqttSaved = "save mqtt config";
constexpr const char* kWebsocketSaved = "save Websocket config";

}  // namespace

std::string settingsFileText(const Json& value) {
    std::string out;
    writeSettingsText(out, value, 0);
    return out;
}

bool settingsEqual(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        // With equal sizes, finding each member of `a` in `b` also proves that `b` has no extra
        // ones.
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            const auto other = b.find(it.key());
            if (other == b.end() || !settingsEqual(it.value(), *other)) return false;
        }
        return true;
    }
    // Walked by element so that objects inside arrays are also compared without regard to order.
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!settingsEqual(a[i], b[i])) return false;
        return true;
    }
    return a == b;
}

// Only two objects are merged; arrays, scalars and null from `b` replace what was there. {"x":
// {"p": 1, "q": 2}} with {"x": {"q": 3}} gives {"x": {"p": 1, "q": 3}}.
Json Config::deep_merge(const Json& a, const Json& b) {
    Json result = a;
    for (auto it = b.begin(); it != b.end(); ++it) {
        auto existing = result.find(it.key());
        if (existing != result.end() && existing->is_object() && it.value().is_object())
            *existing = deep_merge(*existing, it.value());
        else
            result[it.key()] = it.value();
    }
    return result;
}

Config::Config(Files files, Json defaults, RestartRequest requestRestart, LoggerClass& log)
    : files_(std::move(files)), defaults_(std::move(defaults)), requestRestart_(std::move(requestRestart)), log_(log) {
    // Members absent from the file keep their defaults. The type check comes after the merge so
    // that it sees the values that would go live.
    config_data_ = deep_merge(deep_merge(Json::object(), defaults_), loadConfig());
    fallBackWrongTypes(config_data_, defaults_, log_);
    // Only the MQTT load records an unreadable file, for keepUnreadableMqttFile to act on; only
    // the websocket load converts the form without a version.
    mqtt_ = loadChannelFile(files_.mqtt, false, &mqttUnreadable_);
    websocket_ = loadChannelFile(files_.websocket, true);
}

// Built on the first call, which loads the files; the language makes concurrent first calls wait
// for that one construction.
Config& Config::instance() {
    static Config store(
        Files{basePath() / "config.json", mqttPath(), websocketPath()}, default_config(),
        [] { finishProgramManager().request_restart(); }, logger());
    return store;
}

Json Config::loadConfig() {
    try {
        Json data = parseOutsideJson(readFileNoFollow(files_.config));
        if (!data.is_object()) throw std::runtime_error("the settings are not a JSON object");
        return data;
    } catch (const std::exception& e) {
        log_.error("Error loading config " + std::string(e.what()) + ". Using defaults.");
        return defaults_;
    }
}

Json Config::loadChannelFile(const std::filesystem::path& path, bool convertOldForm, bool* unreadable) {
    Json map = Json::object();
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as present and goes on to
    // the read. An absent file gives an empty map and no error in the log.
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
        try {
            Json data = parseOutsideJson(readFileNoFollow(path));
            if (!data.is_object()) throw std::runtime_error(path.filename().string() + " is not a JSON object");
            // Without a usable version the whole object is taken as one channel: {"a": 1} becomes
            // {"main": {"a": 1}}, and the version is added below.
            if (convertOldForm && (!data.contains("version") || falsy(data["version"])))
                map["main"] = data;
            else
                map = std::move(data);
        } catch (const std::exception& e) {
            log_.error(e.what());
            map = Json::object();
            if (unreadable != nullptr) *unreadable = true;
        }
    }
    // Set on each path, after a failed read too, so a loaded map always has this member; getMqtt
    // and getWebsocket strip it from their copies.
    map["version"] = "1.0.0";
    return map;
}

Json Config::get(const std::string& key, const Json& def) const {
    {
        std::lock_guard lock(dataMutex_);
        const auto app = config_data_.find("app");
        if (app != config_data_.end() && app->is_object()) {
            const auto value = app->find(key);
            // A key that is present wins even when its value is null; only a missing key falls
            // through to the defaults.
            if (value != app->end()) return *value;
        }
    }
    // No lock is needed from here on, as defaults_ is const.
    const auto app = defaults_.find("app");
    if (app != defaults_.end()) {
        const auto value = app->find(key);
        if (value != app->end()) {
            log_.warning("using default config for " + key + " -> " + value->dump());
            return *value;
        }
    }
    return def;
}

Json Config::config_data() const {
    std::lock_guard lock(dataMutex_);
    return config_data_;
}

void Config::updateConfig(const std::function<void(Json&)>& change) {
    std::lock_guard saveLock(saveMutex_);
    Json next = config_data();
    // Runs with saveMutex_ held but not dataMutex_: `change` may read through get(), while a call
    // that saves would deadlock.
    change(next);
    commitConfig(std::move(next));
}

void Config::commitConfig(Json next) {
    // Written before the swap, so a throw here leaves the live settings untouched and no listener
    // is told.
    writeFileAtomically(files_.config, settingsFileText(next), kPlainFileMode);
    std::vector<std::function<void()>> changed;
    {
        std::lock_guard lock(dataMutex_);
        config_data_ = std::move(next);
        // Copied so the listeners run without dataMutex_ and can call get(), or whenChanged
        // without disturbing the loop. The caller still holds saveMutex_, so a listener must not
        // call a method that saves.
        changed = changed_;
    }
    log_.info("Saved config to file");
    for (const auto& listener : changed) listener();
}

void Config::whenChanged(std::function<void()> changed) {
    std::lock_guard lock(dataMutex_);
    changed_.push_back(std::move(changed));
}

Json Config::getMqtt() const {
    std::lock_guard lock(dataMutex_);
    Json map = mqtt_;
    map.erase("version");
    return map;
}

Json Config::getWebsocket() const {
    std::lock_guard lock(dataMutex_);
    Json map = websocket_;
    map.erase("version");
    return map;
}

// `member` selects the map, so MQTT and websocket changes share one order of steps. `change` is
// called under saveMutex_ and must not save anything itself.
bool Config::commitChannels(Json Config::*member, const std::filesystem::path& path, const char* message,
                            const std::function<bool(Json&)>& change) {
    // Held across the copy and the write: no other change comes between them, and the map in
    // memory changes only once the file holds the change.
    std::lock_guard saveLock(saveMutex_);
    Json next;
    {
        std::lock_guard lock(dataMutex_);
        next = this->*member;
    }
    if (!change(next)) return false;
    writeFileAtomically(path, settingsFileText(next), kSecretFileMode);
    {
        std::lock_guard lock(dataMutex_);
        this->*member = std::move(next);
    }
    log_.info(message);
    return true;
}

void Config::setChannel(Json Config::*member, const std::filesystem::path& path, const char* message, const Json& data,
                        const std::string& channel, const char* prefix) {
    commitChannels(member, path, message, [&](Json& map) {
        // `map` is still the state before the change. Redaction comes before the dump, while the
        // secrets can still be told by member name.
        log_.info(std::string(prefix) + logExcerpt(redacted(data).dump()) + " for channel " + channel +
                  " current config " + logExcerpt(redacted(map).dump()));
        map[channel] = data;
        return true;
    });
}

bool Config::removeChannel(Json Config::*member, const std::filesystem::path& path, const char* message,
                           const std::string& channel) {
    // The version sits in the same map as the channels and would otherwise be erased like one of
    // them.
    if (channel == "version") return false;
    return commitChannels(member, path, message, [&](Json& map) { return map.erase(channel) > 0; });
}

void Config::setMqtt(const Json& data, const std::string& channel) {
    // Must come before setChannel, whose write goes to the same path. It takes and releases
    // saveMutex_ by itself, so it cannot be called from inside commitChannels.
    keepUnreadableMqttFile();
    setChannel(&Config::mqtt_, files_.mqtt, kMqttSaved, data, channel, "setting mqtt ");
}

void Config::setWebsocket(const Json& data, const std::string& channel) {
    setChannel(&Config::websocket_, files_.websocket, kWebsocketSaved, data, channel, "setting websocket ");
}

bool Config::removeMqttChannel(const std::string& channel) {
    // After an unreadable load the map holds only its version, so nothing is found to erase and
    // the file is not written.
    return removeChannel(&Config::mqtt_, files_.mqtt, kMqttSaved, channel);
}

bool Config::removeWebsocketChannel(const std::string& channel) {
    return removeChannel(&Config::websocket_, files_.websocket, kWebsocketSaved, channel);
}

void Config::saveFile(Json Config::*member, const std::filesystem::path& path, mode_t mode, const char* message) {
    // Held across the snapshot and the write, so the last save always writes the latest state.
    std::lock_guard saveLock(saveMutex_);
    std::string text;
    {
        std::lock_guard lock(dataMutex_);
        // The text is made under the lock and written after its release, so readers wait for the
        // formatting but not for the disk.
        text = settingsFileText(this->*member);
    }
    writeFileAtomically(path, text, mode);
    log_.info(message);
}

void Config::save_config() { saveFile(&Config::config_data_, files_.config, kPlainFileMode, "Saved config to file"); }

// Channel definitions hold requests, which may carry login tokens.
void Config::saveMqtt() {
    keepUnreadableMqttFile();
    saveFile(&Config::mqtt_, files_.mqtt, kSecretFileMode, kMqttSaved);
}

void Config::keepUnreadableMqttFile() {
    std::lock_guard saveLock(saveMutex_);
    if (!mqttUnreadable_) return;
    // Cleared before the rename, so moving aside is tried once per load; a failed rename is
    // logged, not thrown, and the caller's save goes on.
    mqttUnreadable_ = false;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    auto aside = files_.mqtt;
    // += extends the file name, where / would add a path component. The renamed file therefore
    // stays in the same folder, with ".corrupt-" and the local time after its full name.
    aside += std::string(".corrupt-") + stamp;
    std::error_code ec;
    std::filesystem::rename(files_.mqtt, aside, ec);
    if (ec) {
        log_.error("Cannot move the unreadable " + files_.mqtt.filename().string() + " aside: " + ec.message());
    } else {
        log_.warning("Unreadable " + files_.mqtt.filename().string() + " moved aside to " + aside.filename().string());
    }
}

void Config::saveWebsocket() { saveFile(&Config::websocket_, files_.websocket, kSecretFileMode, kWebsocketSaved); }

bool Config::restartNeeded(const Json& newConfig) const {
    // Without an app section there is nothing to compare, so a restart is assumed. The test also
    // guards newConfig["app"] below, which on a const object requires the key to exist.
    if (!newConfig.is_object() || !newConfig.contains("app")) return true;
    std::lock_guard lock(dataMutex_);
    const auto current = config_data_.find("app");
    if (current == config_data_.end()) return true;
    // Only app is compared: a change in ui alone needs no restart, nor does a different member
    // order.
    return !settingsEqual(newConfig["app"], *current);
}

void Config::set_new_config(const Json& newConfig) {
    bool restart = false;
    {
        std::lock_guard saveLock(saveMutex_);
        // Has to be asked before commitConfig, after which the live settings equal `newConfig` and
        // no difference would be found.
        restart = restartNeeded(newConfig);
        commitConfig(newConfig);
    }
    log_.info(std::string("Restart needed ") + (restart ? "True" : "False"));
    // Reached only when the write succeeded, and with saveMutex_ released, so the callback may
    // itself save settings. An empty callback is skipped.
    if (restart && requestRestart_) requestRestart_();
}

// Restarts only if the live app section differs from the default one, or if the defaults have
// none.
void Config::set_default() { set_new_config(defaults_); }

}  // namespace orva
