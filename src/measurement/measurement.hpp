#pragma once
// One poll of one meter (or one report of the weather station): the raw answers, the context,
// the parsed setup and results, and the result header every reply about the meter begins with.
//
// A measurement is built and parsed on one thread, then shared read-only
// (std::shared_ptr<const Measurement>). Parsing is a pure function of the raw answers and the
// context, so a measurement is stored as its data-only `MeasurementRecord` (raw answers, context,
// whether it was parsed, and values set directly, as the weather station does) and rebuilt from
// it with `Measurement::fromRecord`; `toJson`/`fromJson` give that record as JSON text.
//
// Rendering never changes the record: the replies hold copies of the values, which the caller
// may convert with UnitConverter for its own reply.

#include <atomic>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "measurement/measurement_context.hpp"
#include "measurement/measurement_general.hpp"
#include "measurement/measurement_parser.hpp"
#include "measurement/spectrum_parser.hpp"
#include "measurement/value.hpp"

namespace orva {

// What a poll of a meter gives, as the polling loop read it.
struct MeasurementAnswers {
    std::string values;  // results answer (the vibration results answer in vibration mode)
    DeviceIdentity deviceInfo;
    std::string general;                      // setup answer, reply to "#1;"
    std::string averaged;                     // averaged results answer
    std::optional<SpectrumData> spectrumval;  // nullopt when the spectrum read failed
    std::string spectrumtype;                 // spectrum type code as text ("3"); "" or "0" when none
    std::string status;                       // "1" while the meter measures
    bool disconnected = false;                // the marker stored when the meter has gone
    std::vector<int> rollingtimes;            // seconds, in the order of the rolling results
    MeasurementType measurementType = MeasurementType::SOUND;

    bool operator==(const MeasurementAnswers&) const = default;
};

// The data-only form of a measurement: enough to rebuild it exactly.
struct MeasurementRecord {
    MeasurementAnswers answers;
    MeasurementContext context;  // as made at construction (time, Active, type, identity)
    bool parsed = false;
    // Values set directly rather than parsed (weather station): profile -> values.
    std::map<int, std::vector<ValuePtr>> directValues;
};

// A rendered reply: the header entries, then the values. The values are the caller's own copies.
struct MeasurementReply {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    std::vector<std::unique_ptr<Value>> results;

    // header entries, then "results" as a list of {"name","value","unit"}.
    nlohmann::ordered_json toJson() const;
};

class Measurement {
public:
    explicit Measurement(MeasurementAnswers answers = {});
    // With a context made elsewhere (rebuilding a stored record).
    Measurement(MeasurementAnswers answers, MeasurementContext context);

    static std::shared_ptr<Measurement> create(MeasurementAnswers answers) {
        return std::make_shared<Measurement>(std::move(answers));
    }

    // Fills general_values, values and avergaedvalues from the raw answers; returns *this.
    Measurement& parse();
    bool isParsed() const { return general_values != nullptr; }

    // The weather station sets its values directly (profile 1).
    void setValues(ProfileValues direct);

    nlohmann::ordered_json construct_header() const;

    // Results reply: header, "results" = distinct values of all profiles sorted by name,
    // filtered by `requestedlist` (empty: all).
    MeasurementReply get(const std::vector<std::string>& requestedlist = {}) const;
    // Averaged results: header, "integration period", "results". An unparsed record gives an
    // empty period and no results.
    MeasurementReply getaveraged(const std::vector<std::string>& requestedlist = {}) const;
    // The record's own values (read-only), distinct by name (first profile wins), name order.
    std::vector<ValuePtr> getValues(const ProfileValues& source,
                                    const std::vector<std::string>& requestedlist = {}) const;
    // Spectrum reply: header (+ additional_header), "resultType", "resultLabel" (not for weather),
    // "results" = new band values. An unparsed record gives no bands. Errors of the spectrum
    // parser reach the caller.
    MeasurementReply get_spectrum(
        const nlohmann::ordered_json& additional_header = nlohmann::ordered_json::object()) const;
    // The header of the spectrum reply: header (+ additional_header), "resultType", "resultLabel".
    nlohmann::ordered_json spectrumHeader(
        const nlohmann::ordered_json& additional_header = nlohmann::ordered_json::object()) const;
    // The bands of the spectrum reply, laid out at the first call and shared by every later one
    // (the record never changes); null for a record that shows no bands (never parsed). Errors
    // of the spectrum parser reach the caller, at every call.
    std::shared_ptr<const SpectrumLayout> spectrumBands() const;

    // "Measurement done with: <type> : <serial> Value: <answer>at: <local time>".
    std::string toString() const;

    MeasurementRecord toRecord() const;
    static std::shared_ptr<Measurement> fromRecord(const MeasurementRecord& record);
    nlohmann::ordered_json toJson() const;
    // Throws std::exception on JSON that is not a stored measurement.
    static std::shared_ptr<Measurement> fromJson(const nlohmann::ordered_json& json);

    bool operator==(const Measurement& other) const;

    // Fields (read them freely; they are not changed once the record is shared).
    std::string strvalue;
    std::string strgeneral;
    MeasurementContext context;
    std::optional<SpectrumData> spectrumvalues;
    std::string spectrumtype;  // the spectrum type's name, "unknown type" when none
    std::string straveraged;
    bool disconnected = false;
    ProfileValues values;
    ProfileValues avergaedvalues;
    nlohmann::ordered_json header;
    std::vector<int> rt;
    GeneralPtr general_values;  // null until parse()

private:
    static MeasurementContext contextOf(const MeasurementAnswers& answers);
    struct FromAnswers {};
    Measurement(FromAnswers, MeasurementAnswers&& answers, MeasurementContext context);

    // The raw texts the stored form needs besides the fields above.
    std::string spectrumCode_;
    std::string status_;
    bool direct_ = false;  // values were set directly

    // Filled by the first spectrumBands() of a parsed record.
    class LayoutOnce {
    public:
        LayoutOnce() = default;
        LayoutOnce(const LayoutOnce& other) : layout_(other.layout_.load()) {}
        LayoutOnce& operator=(const LayoutOnce& other) {
            layout_.store(other.layout_.load());
            return *this;
        }
        std::atomic<std::shared_ptr<const SpectrumLayout>> layout_;
    };
    mutable LayoutOnce spectrumLayout_;
};

struct MeasurementHash {
    std::size_t operator()(const Measurement& m) const;
};

// Collects the arguments of a measurement; build() makes and parses it.
class MeasurementBuilder {
public:
    MeasurementBuilder() { a_.spectrumtype = "unknown"; }
    MeasurementBuilder& with_values(std::string v);
    MeasurementBuilder& with_device(std::optional<DeviceIdentity> d);
    MeasurementBuilder& with_general(std::string g);
    MeasurementBuilder& with_averaged(std::string a);
    MeasurementBuilder& with_spectrum_val(std::optional<SpectrumData> s);
    MeasurementBuilder& with_spectrum_type(std::string t);
    MeasurementBuilder& with_status(std::string s);
    MeasurementBuilder& with_disconnected(bool d);
    MeasurementBuilder& with_rolling_times(std::vector<int> r);
    MeasurementBuilder& withVibrations(bool v);
    // Throws std::invalid_argument "DeviceInfo is required to build a Measurement".
    std::shared_ptr<Measurement> build() const;

private:
    MeasurementAnswers a_;
    bool hasDevice_ = true;
};

}  // namespace orva
