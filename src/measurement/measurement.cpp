/*
 * Turns the raw answer texts of one poll into a measurement and back. The constructor keeps the
 * texts and builds the reply header; parse() then derives the general settings first and the
 * values per profile from them, and the get methods hand out results under a copy of that header.
 * Storage keeps the raw answers and context, so fromJson() and fromRecord() construct and parse
 * again. Values given through setValues() have no text to be parsed from and are stored beside the
 * answers. The spectrum layout is made on first request and then shared.
 */
#include "measurement/measurement.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <unordered_set>

#include "core/constants.hpp"
#include "device/meter_models.hpp"
#include "measurement/meteo_values.hpp"
#include "measurement/parse_log.hpp"

namespace orva {
namespace {

using Json = nlohmann::ordered_json;

// The code as a decimal whole number (blanks around and a sign allowed), as the meter writes it.
std::optional<long long> wholeNumber(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return std::nullopt;
    // Some non-blank exists by now, so the second search cannot fail: " 12 " gives first 1 and
    // last 2, hence two characters.
    text = text.substr(first, text.find_last_not_of(" \t\r\n\f\v") - first + 1);
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Eighteen digits stay below the long long limit of about 9.22e18, so the sum below cannot
    // overflow. A lone sign leaves nothing and is refused here; leading zeros count towards the
    // 18.
    if (text.empty() || text.size() > 18) return std::nullopt;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return negative ? -n : n;
}

// An empty code is ordinary and passes silently, while one that is no whole number is logged. A
// readable number without a name gets the same fallback text, with no log line from here.
std::string spectrumTypeOf(const std::string& code) {
    if (code.empty()) return "unknown type";
    const auto n = wholeNumber(code);
    if (!n) {
        logParseError("Error spectrumtype " + code);
        logParseError("invalid literal for int() with base 10: '" + code + "'");
        return "unknown type";
    }
    return spectrumTypeName(*n).value_or("unknown type");
}

Json identityToJson(const DeviceIdentity& d) {
    return Json{{"serial", d.serial}, {"type", d.type}, {"subtype", d.subtype}, {"name", d.name}};
}

// at() and get() throw on a missing or mistyped member, so a damaged record fails as a whole
// instead of yielding half an identity.
DeviceIdentity identityFromJson(const Json& j) {
    return DeviceIdentity{j.at("serial").get<std::string>(), j.at("type").get<std::string>(),
                          j.at("subtype").get<std::string>(), j.at("name").get<std::string>()};
}

// toJson() writes these texts through measurementTypeText(), so the two must agree or stored
// records no longer load.
MeasurementType typeFromText(const std::string& text) {
    if (text == "sound") return MeasurementType::SOUND;
    if (text == "vibrations") return MeasurementType::VIBRATION;
    if (text == "meteo") return MeasurementType::METEO;
    throw std::invalid_argument("unknown measurement type " + text);
}

// Clones each value, so a reply owns its results and does not share the measurement's own objects.
std::vector<std::unique_ptr<Value>> copies(const std::vector<ValuePtr>& values) {
    std::vector<std::unique_ptr<Value>> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(v->clone());
    return out;
}

}  // namespace

Json MeasurementReply::toJson() const {
    Json out = header;
    Json::array_t list;
    list.reserve(results.size());
    for (const auto& v : results) list.push_back(v->get());
    // The list joins a copy of the header, leaving the reply unchanged. Without results this is an
    // empty array, not null.
    out["results"] = Json(std::move(list));
    return out;
}

MeasurementContext Measurement::contextOf(const MeasurementAnswers& answers) {
    MeasurementContext c;
    c.deviceInfo = answers.deviceInfo;
    // Only the exact text "1" counts as running; an empty status means stopped.
    c.Active = answers.status == "1";
    c.type = answers.measurementType;
    return c;
}

// std::move is only a cast here, because the target constructor takes the answers by rvalue
// reference. contextOf() therefore reads them intact whichever argument is evaluated first; taking
// that parameter by value would break this.
Measurement::Measurement(MeasurementAnswers answers)
    : Measurement(FromAnswers{}, std::move(answers), contextOf(answers)) {}

// Keeps the given context instead of deriving one, which lets fromRecord() restore the stored time
// and running state.
Measurement::Measurement(MeasurementAnswers answers, MeasurementContext ctx)
    : Measurement(FromAnswers{}, std::move(answers), std::move(ctx)) {}

// The type name must be made from the code before spectrumCode_ moves the code away. Members are
// initialised in the order the class declares them, not in the order listed here, so the
// declarations have to keep spectrumtype ahead of spectrumCode_.
Measurement::Measurement(FromAnswers, MeasurementAnswers&& answers, MeasurementContext ctx)
    : strvalue(std::move(answers.values)),
      strgeneral(std::move(answers.general)),
      context(std::move(ctx)),
      spectrumvalues(std::move(answers.spectrumval)),
      spectrumtype(spectrumTypeOf(answers.spectrumtype)),
      straveraged(std::move(answers.averaged)),
      disconnected(answers.disconnected),
      rt(std::move(answers.rollingtimes)),
      spectrumCode_(std::move(answers.spectrumtype)),
      status_(std::move(answers.status)) {
    // Needs context and disconnected, so it runs once the members are set.
    header = construct_header();
}

Json Measurement::construct_header() const {
    Json h = Json::object();
    // Made for every poll: room for its members and the spectrum header's two at once.
    h.get_ref<Json::object_t&>().reserve(7);
    h["serial"] = context.deviceInfo.serial;
    // The member "type" carries the device's name; the type used to look up the meter model is not
    // in the header.
    h["type"] = context.deviceInfo.name;
    h["status"] = disconnected ? "disconnected" : "ok";
    h["measurement"] = context.Active ? "start" : "stop";
    h["measurementMode"] = std::string(measurementTypeText(context.type));
    return h;
}

Measurement& Measurement::parse() {
    static const General24Parser kx24;
    static const General19Parser kx19;
    // Stays null for meters with the common setup reading; parseGeneral() then gets no special
    // parser.
    const GeneralParser* setupParser = nullptr;
    switch (meterModel(context.deviceInfo.type).setup) {
        case SetupReading::common:
            break;
        case SetupReading::kx19:
            setupParser = &kx19;
            break;
        case SetupReading::kx24:
            setupParser = &kx24;
            break;
    }

    const MeasurementParser parser;
    // Held as a non-const object first, so the rolling times can still be replaced before
    // general_values shares it.
    auto general = std::make_shared<MeasurementGeneral>(parser.parseGeneral(strgeneral, context, setupParser));
    // The rolling times read with the poll name the rolling results, whatever the setup said.
    general->rollingtimes = rt;
    general_values = general;
    // Both readings, current and averaged, are interpreted with the general settings, so
    // general_values has to be set before these two calls.
    values = parser.parse_measurement(strvalue, general_values, context);
    avergaedvalues = parser.parse_measurement(straveraged, general_values, context);
    return *this;
}

// Replaces whatever parse() put into values and marks them as direct, which makes toRecord() and
// toJson() store the values themselves. The averaged values are not touched.
void Measurement::setValues(ProfileValues direct) {
    values = std::move(direct);
    direct_ = true;
}

std::vector<ValuePtr> Measurement::getValues(const ProfileValues& source,
                                             const std::vector<std::string>& requestedlist) const {
    std::vector<ValuePtr> out;
    // The views point into the names of values that `source` keeps alive, so they stay valid for
    // the whole scan.
    std::unordered_set<std::string_view> seen;
    for (const auto& [profile, list] : source) {
        for (const auto& v : list) {
            // The first value of a name wins: if two profiles both hold "A", the one met first in
            // `source` is kept and the other is left out.
            if (seen.insert(v->name).second) out.push_back(v);
        }
    }
    // Names are unique by now, so sorting by name gives one fixed order, whatever the order of the
    // request.
    std::sort(out.begin(), out.end(), [](const ValuePtr& a, const ValuePtr& b) { return a->name < b->name; });
    // An empty request means everything. A requested name that was not measured is left out
    // without an error.
    if (!requestedlist.empty()) {
        std::erase_if(out, [&](const ValuePtr& v) {
            return std::find(requestedlist.begin(), requestedlist.end(), v->name) == requestedlist.end();
        });
    }
    return out;
}

MeasurementReply Measurement::get(const std::vector<std::string>& requestedlist) const {
    MeasurementReply reply;
    reply.header = header;
    reply.results = copies(getValues(values, requestedlist));
    return reply;
}

MeasurementReply Measurement::getaveraged(const std::vector<std::string>& requestedlist) const {
    MeasurementReply reply;
    reply.header = header;
    // Added to the reply's copy only; the text is empty as long as there are no general settings.
    reply.header["integration period"] = general_values ? general_values->strintegrationperiod : "";
    reply.results = copies(getValues(avergaedvalues, requestedlist));
    return reply;
}

Json Measurement::spectrumHeader(const Json& additional_header) const {
    Json h = header;
    // Anything but an object, null included, adds nothing. The caller's members may replace those
    // of the header, but resultType is set afterwards and wins over a member of that name.
    if (additional_header.is_object()) {
        for (const auto& [key, value] : additional_header.items()) h[key] = value;
    }
    h["resultType"] = spectrumtype;
    // A weather measurement gets no label here, so one passed in by the caller stays.
    if (context.type == MeasurementType::SOUND) {
        h["resultLabel"] = general_values ? general_values->spectrumFilter : "";
    } else if (context.type == MeasurementType::VIBRATION) {
        // "FFT" takes a model that uses the label and spectrum data flagged as FFT. Missing data
        // or a missing flag gives "RMS".
        const bool fft = meterModel(context.deviceInfo.type).fftResultLabel && spectrumvalues &&
                         spectrumvalues->isFFT.value_or(false);
        h["resultLabel"] = fft ? "FFT" : "RMS";
    }
    return h;
}

std::shared_ptr<const SpectrumLayout> Measurement::spectrumBands() const {
    // Placeholders, disconnect markers and weather records carry no spectrum.
    if (!isParsed()) return nullptr;
    // Later readers share the stored layout. It is not made anew, so what it was laid out from
    // must not change after the first call.
    if (auto known = spectrumLayout_.layout_.load()) return known;
    auto made = std::make_shared<const SpectrumLayout>(
        SpectrumParser::layout(spectrumvalues, context.deviceInfo.type, context.type == MeasurementType::VIBRATION,
                               spectrumtype, general_values.get()));
    // Two first readers may both lay it out; they make the same layout.
    spectrumLayout_.layout_.store(made);
    return made;
}

// The header is filled in even for an unparsed measurement, whose results stay empty. The values
// are made afresh by SpectrumParser on each call, so unlike get() this needs no clones.
MeasurementReply Measurement::get_spectrum(const Json& additional_header) const {
    MeasurementReply reply;
    reply.header = spectrumHeader(additional_header);
    if (isParsed()) {
        reply.results =
            SpectrumParser::parse(spectrumvalues, context.deviceInfo.type, context.type == MeasurementType::VIBRATION,
                                  spectrumtype, general_values.get());
    }
    return reply;
}

std::string Measurement::toString() const {
    try {
        // Rounding to whole microseconds before splitting lets the carry reach the seconds:
        // 1.9999999 becomes 2000000 microseconds, so 2 seconds and no fraction.
        const long long micros = std::llround(context.time * 1e6);
        long long seconds = micros / 1000000;
        long long fraction = micros % 1000000;
        // Division truncates towards zero, so times before the epoch need a borrow: -0.25 s gives
        // 0 and -250000, which becomes -1 second plus 750000 microseconds.
        if (fraction < 0) {
            fraction += 1000000;
            --seconds;
        }
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm local{};
        // Caught below, so a time that cannot be converted gives a log line and an empty text.
        if (localtime_r(&t, &local) == nullptr) throw std::runtime_error("time out of range");
        char stamp[64];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        std::string when = stamp;
        // Whole seconds show no fraction; otherwise all six digits are written, so 5 microseconds
        // read ".000005".
        if (fraction != 0) {
            char frac[16];
            std::snprintf(frac, sizeof frac, ".%06lld", fraction);
            when += frac;
        }
        return "Measurement done with: " + context.deviceInfo.type + " : " + context.deviceInfo.serial +
               " Value: " + strvalue + "at: " + when;
    } catch (const std::exception& e) {
        logParseError(e.what());
        return {};
    }
}

MeasurementRecord Measurement::toRecord() const {
    MeasurementAnswers answers;
    answers.values = strvalue;
    answers.deviceInfo = context.deviceInfo;
    answers.general = strgeneral;
    answers.averaged = straveraged;
    answers.spectrumval = spectrumvalues;
    // Stores the code as the meter sent it, not the name in spectrumtype: the constructor
    // translates the code again and could not read a name.
    answers.spectrumtype = spectrumCode_;
    answers.status = status_;
    answers.disconnected = disconnected;
    answers.rollingtimes = rt;
    answers.measurementType = context.type;
    MeasurementRecord record{std::move(answers), context, isParsed(), {}};
    // Parsed values are left out, since parse() derives them again from the texts.
    if (direct_) record.directValues = values;
    return record;
}

std::shared_ptr<Measurement> Measurement::fromRecord(const MeasurementRecord& record) {
    // Lines this record's parse logged were written when it was first parsed.
    ParseLogCapture quiet;
    auto m = std::make_shared<Measurement>(record.answers, record.context);
    if (record.parsed) m->parse();
    // Has to follow parse(), which would overwrite the direct values.
    if (!record.directValues.empty()) m->setValues(record.directValues);
    return m;
}

Json Measurement::toJson() const {
    Json j = Json::object();
    j["values"] = strvalue;
    j["deviceInfo"] = identityToJson(context.deviceInfo);
    j["general"] = strgeneral;
    j["averaged"] = straveraged;
    // storedSpectrumLevels() looks for "spectrum" and "levels" by name in the stored text, so
    // renaming either or nesting them differently has to be done there as well.
    if (spectrumvalues) {
        const auto& s = *spectrumvalues;
        Json spectrum = Json::object();
        auto levels = Json::array();
        // JSON has no NaN or infinity. Both are written as null and come back as NaN, which keeps
        // every other level at its index.
        for (double level : s.levels) levels.push_back(std::isfinite(level) ? Json(level) : Json());
        spectrum["levels"] = std::move(levels);
        spectrum["separation"] = s.separation && std::isfinite(*s.separation) ? Json(*s.separation) : Json();
        spectrum["isFFT"] = s.isFFT ? Json(*s.isFFT) : Json();
        j["spectrum"] = std::move(spectrum);
    } else {
        // Null means no spectrum at all, as distinct from a spectrum whose list of levels is
        // empty.
        j["spectrum"] = nullptr;
    }
    j["spectrumtype"] = spectrumCode_;
    j["status"] = status_;
    j["disconnected"] = disconnected;
    j["rollingtimes"] = rt;
    j["Active"] = context.Active;
    j["time"] = context.time;
    j["type"] = std::string(measurementTypeText(context.type));
    j["parsed"] = isParsed();
    Json direct = Json::object();
    // Without direct values the member is an empty object, but still written, because fromJson()
    // requires it.
    if (direct_) {
        for (const auto& [profile, list] : values) {
            auto items = Json::array();
            for (const auto& v : list) items.push_back(v->get());
            // JSON keys are text, so the profile number is written in decimal and read back with
            // std::stoi.
            direct[std::to_string(profile)] = std::move(items);
        }
    }
    j["direct"] = std::move(direct);
    return j;
}

// A missing or mistyped member throws; decodeHistoryValue() catches that and reports the text as
// no stored value.
std::shared_ptr<Measurement> Measurement::fromJson(const Json& j) {
    MeasurementRecord record;
    auto& a = record.answers;
    a.values = j.at("values").get<std::string>();
    a.deviceInfo = identityFromJson(j.at("deviceInfo"));
    a.general = j.at("general").get<std::string>();
    a.averaged = j.at("averaged").get<std::string>();
    const auto& spectrum = j.at("spectrum");
    if (!spectrum.is_null()) {
        SpectrumData s;
        for (const auto& level : spectrum.at("levels")) {
            s.levels.push_back(level.is_null() ? std::nan("") : level.get<double>());
        }
        const auto& separation = spectrum.at("separation");
        if (!separation.is_null()) s.separation = separation.get<double>();
        const auto& fft = spectrum.at("isFFT");
        if (!fft.is_null()) s.isFFT = fft.get<bool>();
        a.spectrumval = std::move(s);
    }
    a.spectrumtype = j.at("spectrumtype").get<std::string>();
    a.status = j.at("status").get<std::string>();
    a.disconnected = j.at("disconnected").get<bool>();
    a.rollingtimes = j.at("rollingtimes").get<std::vector<int>>();
    // The context is filled from the record, not derived from the status, so the original time and
    // running state survive a reload.
    record.context.deviceInfo = a.deviceInfo;
    record.context.Active = j.at("Active").get<bool>();
    record.context.time = j.at("time").get<double>();
    record.context.type = typeFromText(j.at("type").get<std::string>());
    a.measurementType = record.context.type;
    record.parsed = j.at("parsed").get<bool>();
    for (const auto& [key, items] : j.at("direct").items()) {
        std::size_t used = 0;
        const int profile = std::stoi(key, &used);
        // std::stoi stops at the first character it cannot use: "2x" gives 2 with one character
        // used out of two, and is refused here.
        if (used != key.size()) throw std::invalid_argument("bad profile " + key);
        // Creates the entry even when its list is empty, so such a profile is not lost.
        auto& list = record.directValues[profile];
        for (const auto& item : items) {
            // Direct values come back as MeteoValue, built from the "value", "unit" and "name"
            // that get() wrote for each.
            list.push_back(std::make_shared<MeteoValue>(RawValue(valueDataFromJson(item.at("value"))),
                                                        item.at("unit").get<std::string>(),
                                                        item.at("name").get<std::string>()));
        }
    }
    return fromRecord(record);
}

// Two measurements are equal when raw value text, serial and time agree. General settings,
// averages and spectrum are not compared.
bool Measurement::operator==(const Measurement& other) const {
    return strvalue == other.strvalue && context.deviceInfo.serial == other.context.deviceInfo.serial &&
           context.time == other.context.time;
}

// Uses the same three fields as operator==, as equal measurements must have equal hashes; a field
// added to one has to be added to the other. Mixing in the shifted hash so far makes the order of
// the fields count.
std::size_t MeasurementHash::operator()(const Measurement& m) const {
    std::size_t h = std::hash<std::string>{}(m.strvalue);
    h ^= std::hash<std::string>{}(m.context.deviceInfo.serial) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<double>{}(m.context.time) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

MeasurementBuilder& MeasurementBuilder::with_values(std::string v) {
    a_.values = std::move(v);
    return *this;
}
// Passing no device withdraws an earlier one: the old identity stays in place, but build() refuses
// until a device is given again.
MeasurementBuilder& MeasurementBuilder::with_device(std::optional<DeviceIdentity> d) {
    hasDevice_ = d.has_value();
    if (d) a_.deviceInfo = std::move(*d);
    return *this;
}
MeasurementBuilder& MeasurementBuilder::with_general(std::string g) {
    a_.general = std::move(g);
    return *this;
}
MeasurementBuilder& MeasurementBuilder::with_averaged(std::string v) {
    a_.averaged = std::move(v);
    return *this;
}
MeasurementBuilder& MeasurementBuilder::with_spectrum_val(std::optional<SpectrumData> s) {
    a_.spectrumval = std::move(s);
    return *this;
}
// Takes the meter's code, not a readable name; the constructor translates it.
MeasurementBuilder& MeasurementBuilder::with_spectrum_type(std::string t) {
    a_.spectrumtype = std::move(t);
    return *this;
}
MeasurementBuilder& MeasurementBuilder::with_status(std::string s) {
    a_.status = std::move(s);
    return *this;
}
MeasurementBuilder& MeasurementBuilder::with_disconnected(bool d) {
    a_.disconnected = d;
    return *this;
}
// In parse() these take precedence over the rolling times found in the general settings.
MeasurementBuilder& MeasurementBuilder::with_rolling_times(std::vector<int> r) {
    a_.rollingtimes = std::move(r);
    return *this;
}
// Chooses between vibration and sound only; a weather measurement cannot be requested through this
// builder.
MeasurementBuilder& MeasurementBuilder::withVibrations(bool v) {
    a_.measurementType = v ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    return *this;
}

std::shared_ptr<Measurement> MeasurementBuilder::build() const {
    if (!hasDevice_) throw std::invalid_argument("DeviceInfo is required to build a Measurement");
    // The answers are copied, so the builder keeps its state and can build again. The context is
    // derived from them by the constructor that takes answers alone.
    auto m = std::make_shared<Measurement>(a_);
    m->parse();
    return m;
}

}  // namespace orva
