/*
 * Turns a device's reports into measurements for the store: polls are parsed and queued, while
 * placeholders and disconnect markers go straight to the store under the meter's serial.
 */
#include "sim/sim_store_sink.hpp"

namespace orva::sim {

// An answer that did not come becomes an empty text; a missing spectrum leaves `spectrumval` as it
// was.
MeasurementAnswers StoreSink::answersOf(const DeviceInfo& info, const PollAnswers& a) {
    MeasurementAnswers m;
    m.values = a.values.value_or("");
    m.deviceInfo = identity(info);
    m.general = a.general.value_or("");
    m.averaged = a.averaged.value_or("");
    if (a.spectrum) m.spectrumval = SpectrumData{a.spectrum->values, a.spectrum->separation, a.spectrum->fft};
    m.spectrumtype = a.spectrumtype.value_or("");
    m.status = a.status.value_or("");
    m.rollingtimes = a.rollingtimes;
    m.measurementType = a.vibration ? MeasurementType::VIBRATION : MeasurementType::SOUND;
    return m;
}

void StoreSink::placeholder(const DeviceInfo& info) {
    MeasurementAnswers m;
    m.deviceInfo = identity(info);
    store_.set(info.serial, Measurement::create(m));
}

void StoreSink::poll(const DeviceInfo& info, const PollAnswers& answers) {
    auto m = Measurement::create(answersOf(info, answers));
    m->parse();
    // Parsed before it is queued, and counted after, so a poll seen in the count has already been
    // put.
    store_.Queue.put(m);
    ++polls_;
}

void StoreSink::disconnectedMarker(const DeviceInfo& info) {
    MeasurementAnswers m;
    m.deviceInfo = identity(info);
    m.disconnected = true;
    store_.markDisconnected(info.serial, Measurement::create(m));
}

}  // namespace orva::sim
