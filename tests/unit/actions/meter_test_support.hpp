#pragma once
// Shared pieces of the meter request tests: measurements built from meter answers, a store of
// latest values and history, and running one request through an action.

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "api/request.hpp"
#include "core/client_json.hpp"
#include "measurement/measurement.hpp"
#include "measurement/meteo_values.hpp"

namespace orva::test {

using json = nlohmann::ordered_json;

// One poll of a meter, parsed as the polling loop would store it.
inline std::shared_ptr<const Measurement> polled(const std::string& serial, const std::string& type, bool vibration,
                                                 const std::string& results,
                                                 const std::string& averaged = "#2,a,M44.0,R49.0;") {
    MeasurementBuilder builder;
    builder.with_device(DeviceIdentity{serial, type, "1", "KX" + type})
        .with_values(results)
        .with_general("#1,D10m,M3,W1.02;")
        .with_averaged(averaged)
        .with_status("1")
        .withVibrations(vibration)
        .with_spectrum_val(SpectrumData{{120.0, 100.0, 140.0}, std::nullopt, std::nullopt})
        .with_spectrum_type("3");
    return builder.build();
}

inline std::shared_ptr<const Measurement> soundPoll(const std::string& serial,
                                                    const std::string& results = "#2,M45.1,R50.2,P60.3;") {
    return polled(serial, "657", false, results);
}

// Vibration results whose raw decibel values are 120, 100 and 140.
inline std::shared_ptr<const Measurement> vibrationPoll(const std::string& serial, const std::string& type,
                                                        const std::string& results = "#2,R120,P100,M140;") {
    return polled(serial, type, true, results);
}

// One report of the weather station, as its reader files it.
inline std::shared_ptr<const Measurement> weatherSecond(const std::string& serial, double temperature) {
    MeasurementAnswers a;
    a.deviceInfo = DeviceIdentity{serial, "MAXIMET GMX600", "MAXIMET GMX600", "MAXIMET GMX600"};
    a.status = "1";
    a.measurementType = MeasurementType::METEO;
    auto m = Measurement::create(std::move(a));
    ProfileValues values;
    values[1] = {std::make_shared<MeteoValue>(RawValue(temperature), "\u00b0C", "Temperature")};
    m->setValues(std::move(values));
    return m;
}

// The latest-value store as a map, with histories given second by second.
class FakeStore : public MeasurementSource {
public:
    std::shared_ptr<const Measurement> latest(const std::string& serial) const override {
        auto it = latest_.find(serial);
        return it == latest_.end() ? nullptr : it->second;
    }
    std::vector<std::shared_ptr<const Measurement>> history(const std::string& serial,
                                                            std::size_t maxEntries) const override {
        for (const auto& [key, entries] : history_) {
            if (key != serial) continue;
            auto first = entries.size() > maxEntries ? entries.end() - static_cast<long>(maxEntries) : entries.begin();
            return {first, entries.end()};
        }
        return {};
    }
    std::vector<std::string> historySerials() const override {
        std::vector<std::string> serials;
        for (const auto& entry : history_) serials.push_back(entry.first);
        return serials;
    }

    void setLatest(const std::string& serial, std::shared_ptr<const Measurement> m) { latest_[serial] = std::move(m); }
    void setHistory(const std::string& serial, std::vector<std::shared_ptr<const Measurement>> entries) {
        for (auto& entry : history_) {
            if (entry.first == serial) {
                entry.second = std::move(entries);
                return;
            }
        }
        history_.emplace_back(serial, std::move(entries));
    }

private:
    std::map<std::string, std::shared_ptr<const Measurement>> latest_;
    std::vector<std::pair<std::string, std::vector<std::shared_ptr<const Measurement>>>> history_;
};

// Records every read-time notice.
struct ReadTimes {
    std::vector<std::string> serials;
    UpdateReadTime recorder() {
        return [this](const std::string& serial) { serials.push_back(serial); };
    }
};

// Runs one request through `action` as the dispatcher does (but without its token rule) and
// returns the finished response envelope as the client reads it (parsed from its text).
inline json run(Action& action, json command) {
    if (!command.contains("Request")) command["Request"] = action.name();
    Request request(std::move(command), std::string("127.0.0.1"));
    if (!request.constructionFailed()) {
        try {
            action.execute(request, {});
        } catch (const std::exception&) {
            request.addError("An unhandled error occurred during execution. Please try again!");
        }
    }
    request.process_response();
    return json::parse(dumpClientJson(request.get_response()));
}

inline json withParams(json params) { return json{{"Params", std::move(params)}}; }

// The numbers of one result list, by their order.
inline std::vector<double> numbers(const json& results) {
    std::vector<double> out;
    for (const auto& r : results) {
        if (r["value"].is_number()) out.push_back(r["value"].get<double>());
    }
    return out;
}

}  // namespace orva::test
