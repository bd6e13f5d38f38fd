#pragma once
// How the latest-value store sees a measurement: whose it is, whether it is a disconnect marker,
// and the data-only text form it is stored as in "buffer.db". Stored text is JSON holding the
// poll's raw answers and context, from which the measurement is rebuilt and parsed again on
// reload; nothing in a row can do more than supply data.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orva {

class Measurement;
using MeasurementPtr = std::shared_ptr<const Measurement>;

const std::string& historySerialOf(const Measurement& measurement);
bool isDisconnectMarker(const Measurement& measurement);

// Text of a history value; an empty entry (null) has its own text.
std::string encodeHistoryValue(const MeasurementPtr& value);
// The value again: a measurement, or null for an empty entry. nullopt when the text is not a
// stored history value (damaged, or written by a build that stored something else).
std::optional<MeasurementPtr> decodeHistoryValue(std::string_view text);
// A quick look, without decoding: could `text` be a stored measurement?
bool looksLikeStoredMeasurement(std::string_view text);

}  // namespace orva
