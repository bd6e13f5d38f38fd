#pragma once
// How the latest-value store sees a measurement: whose it is, whether it is a disconnect marker,
// and the data-only text form it is stored as in "buffer.db". Stored text is JSON holding the
// poll's raw answers and context, from which the measurement is rebuilt and parsed again on
// reload; nothing in a row can do more than supply data.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The spectrum levels of a stored measurement read straight from its text, for a reader that
// needs nothing else of a record it has already read whole: `found` with `levels` as the decoded
// measurement holds them (NaN for a missing level); `none` for a record (or an empty entry)
// without a spectrum; `unsure` when the text is not plainly laid out as this store writes it,
// and only decoding it whole tells. The rest of the record is not checked.
enum class StoredLevels { found, none, unsure };
StoredLevels storedSpectrumLevels(std::string_view text, std::vector<double>& levels);

}  // namespace orva
