/*
 * Turns device events, poll answers and weather reports into Measurement objects and hands them to
 * the latest-value store. Polls and weather reports go through the store's queue, while
 * placeholders and disconnect markers carry no answers and are given to the store directly under
 * the serial. Meter answers are parsed before queueing; weather values arrive decoded, so they are
 * set without a parse.
 */
#include "measurement/measurement_store_sink.hpp"

#include <chrono>

#include "discovery/meteo.hpp"
#include "measurement/last_value_container.hpp"
#include "measurement/measurement.hpp"
#include "measurement/meteo_values.hpp"

namespace orva {
namespace {

DeviceIdentity identityOf(const DeviceInfo& info) { return {info.serial, info.type, info.subtype, info.name}; }

// An answer the poll did not get becomes an empty string, so missing and empty look the same from
// here on. The spectrum is the exception: it stays unset when absent.
MeasurementAnswers answersOf(const DeviceInfo& info, const PollAnswers& a) {
    MeasurementAnswers m;
    m.values = a.values.value_or("");
    m.deviceInfo = identityOf(info);
    m.general = a.general.value_or("");
    m.averaged = a.averaged.value_or("");
    if (a.spectrum) m.spectrumval = SpectrumData{a.spectrum->values, a.spectrum->separation, a.spectrum->fft};
    m.spectrumtype = a.spectrumtype.value_or("");
    m.status = a.status.value_or("");
    m.rollingtimes = a.rollingtimes;
    m.measurementType = a.vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    return m;
}

}  // namespace

void MeasurementStoreSink::placeholder(const DeviceInfo& info) {
    MeasurementAnswers m;
    m.deviceInfo = identityOf(info);
    store_.set(info.serial, Measurement::create(m));
}

void MeasurementStoreSink::poll(const DeviceInfo& info, const PollAnswers& answers) {
    auto measurement = Measurement::create(answersOf(info, answers));
    // Parsing comes before the put, so whatever takes the measurement from the queue finds its
    // values filled in.
    measurement->parse();
    store_.Queue.put(measurement);
}

void MeasurementStoreSink::emptySecond(const std::string& serial) { store_.putBuffer(nullptr, serial); }

void MeasurementStoreSink::deviceConnected(const std::string& serial) { store_.deviceConnected(serial); }

void MeasurementStoreSink::disconnectedMarker(const DeviceInfo& info) {
    MeasurementAnswers m;
    m.deviceInfo = identityOf(info);
    m.disconnected = true;
    store_.markDisconnected(info.serial, Measurement::create(m));
}

void MeasurementStoreSink::weatherReport(const MeteoReport& report) {
    // A line that was rejected is filed too, with no values: the station shows up and its
    // history keeps the second.
    MeasurementAnswers m;
    // A station has no subtype or name of its own here, so its type fills all three fields.
    m.deviceInfo = {report.serial, report.type, report.type, report.type};
    m.status = std::string("1");  // assigning the literal itself draws a false -Wrestrict from GCC 12
    m.measurementType = MeasurementType::METEO;
    auto measurement = Measurement::create(std::move(m));
    // Seconds since the clock's epoch as a double, which keeps fractions of a second.
    measurement->context.time = std::chrono::duration<double>(report.time.time_since_epoch()).count();
    std::vector<ValuePtr> values;
    values.reserve(report.values.size());
    for (const auto& field : report.values) {
        // The visit rewraps whichever alternative the field holds as a RawValue, keeping its type.
        const RawValue raw = std::visit([](auto v) { return RawValue(v); }, field.value);
        values.push_back(std::make_shared<MeteoValue>(raw, field.unit, field.name));
    }
    ProfileValues profiles;
    profiles[1] = std::move(values);
    measurement->setValues(std::move(profiles));
    store_.Queue.put(measurement);
}

}  // namespace orva
