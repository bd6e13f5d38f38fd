#pragma once
// The answer of a history request: the "Response" array of history objects, one per meter,
// read and written meter by meter. A short answer goes out as any other. A long one, to a server
// that can stream, is a streamed answer: the envelope's text goes out in chunks while the meters
// after are still read, so the service holds one meter's table and the chunks the client has not
// taken yet, whatever the length of the answer. Channel and MQTT runs get theirs whole.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "actions/history_tables.hpp"
#include "actions/meter_source.hpp"
#include "core/task_threads.hpp"
#include "serving/byte_budget.hpp"

namespace orva {

class Measurement;
class Request;

// Renders one stored second into `table`; false when the second is not one this history shows.
template <class Table>
using SecondRenderer = std::function<bool(const Measurement& second, Table& table)>;

// Reads the newest `period` seconds of `serial` into `table`, one by one as the store hands them
// over; false when the store holds no history for it. A second that fails to render shows as an
// empty second; the first such second is logged with `errorText` and the serial. Throws
// HistoryAnswerStopped once `stop` is requested.
template <class Table>
bool readWindow(const MeasurementSource& store, const std::string& serial, std::int64_t period, Table& table,
                const SecondRenderer<Table>& render, const std::string& errorText, const std::stop_token& stop);

// The array of one answer, a part at a time.
class HistoryReader {
public:
    // The table of one serial's window; null when the store holds no history for it.
    using ReadMeter = std::function<std::unique_ptr<HistoryTable>(const std::string& serial, const std::stop_token&)>;

    HistoryReader(std::vector<std::string> serials, ReadMeter read);
    // Appends the next part of the array to `out`, about `piece` bytes (at least one series or a
    // meter's head); false once its closing bracket is in.
    bool next(std::string& out, std::size_t piece, const std::stop_token& stop);

private:
    std::vector<std::string> serials_;
    ReadMeter read_;
    std::size_t nextSerial_ = 0;
    std::unique_ptr<HistoryTable> meter_;
    bool opened_ = false;
    bool anyMeter_ = false;
};

// What the history requests share: the threads that feed streamed answers, and the room of the
// spectrum tables, so answers at once hold only so many levels.
class HistoryAnswers {
public:
    struct Options {
        // An answer up to this long is built before it is sent, with its length in front.
        std::size_t smallAnswer = 256 * 1024;
        // The parts a streamed answer is sent in.
        std::size_t piece = 64 * 1024;
        // Levels one pass over a spectrum window holds at most; a window with more is read in
        // passes (see SpectrumColumns).
        std::size_t passBytes = SpectrumColumns::kPassBytes;
        // Levels of spectrum tables held at once over all answers: two passes over the full hour
        // of a 1600-line three-axis FFT (17 MB each). An answer holds one pass of one table at a
        // time, so a client that stops reading (until its write time-out) never keeps the others
        // waiting.
        std::size_t levelBytes = 36u << 20;
    };

    HistoryAnswers() : HistoryAnswers(Options{}) {}
    explicit HistoryAnswers(Options options);
    // Stops the answers still being fed; they end short.
    ~HistoryAnswers();
    HistoryAnswers(const HistoryAnswers&) = delete;
    HistoryAnswers& operator=(const HistoryAnswers&) = delete;

    const std::shared_ptr<ByteBudget>& levelRoom() const { return levels_; }
    std::size_t passBytes() const { return options_.passBytes; }

    // Answers `request` with the array `reader` writes as its "Response". Errors before the
    // first byte reach the caller (the dispatcher answers them); one after it ends the streamed
    // answer short, logged, so the client never takes it for a whole one.
    void answer(Request& request, std::unique_ptr<HistoryReader> reader);

    // Streamed answers still being fed (tests).
    std::size_t feeding() const { return feeders_.running(); }

private:
    Options options_;
    std::shared_ptr<ByteBudget> levels_;
    TaskThreads feeders_;
};

}  // namespace orva
