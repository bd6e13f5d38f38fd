#include "sim/sim_device_options.hpp"

#include <limits>

#include "core/logger.hpp"
#include "discovery/connected_devices_text.hpp"
#include "link/bytes.hpp"

namespace orva::sim {

namespace {

// "seed" (integer): the values and the setup's filler; "setupName" (text): the name of the
// setup the meter holds; "measuring" (true or false): whether it measures when plugged in.
void measurementOptions(const nlohmann::json& entry, SimModel& model) {
    if (auto seed = integerOption(entry, "seed")) model.seed = static_cast<std::uint64_t>(*seed);
    if (auto name = textOption(entry, "setupName")) {
        if (name->size() > setup_layout::kNameSize) {
            reportOption(entry, "setupName", "holds more than " + std::to_string(setup_layout::kNameSize) + " bytes");
        } else {
            model.setupName = *name;
        }
    }
    if (auto measuring = flagOption(entry, "measuring")) model.running = *measuring;
}

// "answerDelayMs" (integer): every answer comes that late; "silent": true answers nothing,
// an integer N answers N requests and then nothing.
void timingOptions(const nlohmann::json& entry, SimModel& model) {
    if (auto delay = integerOption(entry, "answerDelayMs")) {
        if (*delay < 0)
            reportOption(entry, "answerDelayMs", "is negative");
        else
            model.answerDelay = std::chrono::milliseconds(*delay);
    }
    if (!entry.contains("silent")) return;
    const auto& silent = entry["silent"];
    if (silent.is_boolean()) {
        if (silent.get<bool>()) model.answersBeforeSilence = 0;
    } else if (silent.is_number_unsigned() || (silent.is_number_integer() && silent.get<long long>() >= 0)) {
        model.answersBeforeSilence =
            static_cast<int>(std::min<long long>(silent.get<long long>(), std::numeric_limits<int>::max()));
    } else {
        reportOption(entry, "silent", "must be true, false or a count of answers");
    }
}

// "busy": true answers every file-system request "#D,!;", an integer N the next N of them;
// "junk" (text, or true for a stray reply): bytes the meter still has to send when plugged in;
// "unplugMidReply": true vanishes inside the first reply of several packets, an integer N
// after N reply packets.
void faultOptions(const nlohmann::json& entry, SimModel& model) {
    if (entry.contains("busy")) {
        const auto& busy = entry["busy"];
        if (busy.is_boolean())
            model.busyAnswers = busy.get<bool>() ? -1 : 0;
        else if (auto n = integerOption(entry, "busy"))
            model.busyAnswers = static_cast<int>(std::max(0LL, std::min<long long>(*n, 1 << 30)));
    }
    if (entry.contains("junk")) {
        const auto& junk = entry["junk"];
        if (junk.is_boolean()) {
            if (junk.get<bool>()) model.junk = toBytes("#2,1,R41.2,M55.0;#7,BS,87,0;");
        } else if (auto text = textOption(entry, "junk")) {
            model.junk = toBytes(*text);
        }
    }
    if (entry.contains("unplugMidReply")) {
        const auto& unplug = entry["unplugMidReply"];
        if (unplug.is_boolean())
            model.unplugInLongReply = unplug.get<bool>();
        else if (auto n = integerOption(entry, "unplugMidReply")) {
            if (*n < 0)
                reportOption(entry, "unplugMidReply", "is negative");
            else
                model.unplugAfterPackets = static_cast<int>(std::min<long long>(*n, std::numeric_limits<int>::max()));
        }
    }
}

std::string serialOf(const nlohmann::json& entry) {
    if (!entry.is_object() || !entry.contains("serial")) return "?";
    const auto& s = entry["serial"];
    return s.is_string() ? s.get<std::string>() : s.dump();
}

}  // namespace

const std::vector<SimOptionGroup>& simOptionGroups() {
    static const std::vector<SimOptionGroup> groups{
        {"measurement", measurementOptions},
        {"timing", timingOptions},
        {"faults", faultOptions},
    };
    return groups;
}

void applySimOptions(const nlohmann::json& entry, SimModel& model) {
    if (!entry.is_object()) return;
    for (const auto& group : simOptionGroups()) group.apply(entry, model);
}

void reportOption(const nlohmann::json& entry, const char* key, const std::string& problem) {
    logger().error("sim-devices.json: meter " + logSafe(serialOf(entry), 48) + ": option \"" + key + "\" " + problem +
                   "; left out");
}

std::optional<long long> integerOption(const nlohmann::json& entry, const char* key) {
    if (!entry.contains(key)) return std::nullopt;
    const auto& v = entry[key];
    if (v.is_number_integer()) return v.get<long long>();
    reportOption(entry, key, "must be an integer");
    return std::nullopt;
}

std::optional<bool> flagOption(const nlohmann::json& entry, const char* key) {
    if (!entry.contains(key)) return std::nullopt;
    const auto& v = entry[key];
    if (v.is_boolean()) return v.get<bool>();
    reportOption(entry, key, "must be true or false");
    return std::nullopt;
}

std::optional<std::string> textOption(const nlohmann::json& entry, const char* key) {
    if (!entry.contains(key)) return std::nullopt;
    const auto& v = entry[key];
    if (v.is_string()) return v.get<std::string>();
    reportOption(entry, key, "must be a text");
    return std::nullopt;
}

}  // namespace orva::sim
