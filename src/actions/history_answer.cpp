/*
 * Produces history answers piece by piece, so that a long one need not stand in memory as a whole.
 * readWindow fills a table from one meter's stored seconds, HistoryReader writes the tables one
 * after another as a JSON array, and HistoryAnswers drives the reader. It first collects text on
 * the calling thread; an answer that ends early is set in the response whole, while a longer one
 * is passed to a feeder thread that appends the remaining pieces to the request's file answer,
 * where streaming is allowed.
 */
#include "actions/history_answer.hpp"

#include <exception>

#include "api/request.hpp"
#include "core/allocator.hpp"
#include "core/json_writer.hpp"
#include "core/logger.hpp"
#include "measurement/measurement.hpp"

namespace orva {

// Each visited second adds exactly one entry, whether it is null, refused by the renderer, broken
// off or complete: five seconds with the third one null still give five entries. Returns false,
// with the table untouched, when the store has no window for the serial.
template <class Table>
bool readWindow(const MeasurementSource& store, const std::string& serial, std::int64_t period, Table& table,
                const SecondRenderer<Table>& render, const std::string& errorText, const std::stop_token& stop) {
    // One line per request and device: a meter whose every second fails would otherwise write
    // up to an hour of identical lines for each request.
    bool warned = false;
    bool errorLogged = false;
    auto window = store.window(serial, static_cast<std::size_t>(period));
    if (!window) return false;
    table.reserve(window->size());
    window->visit([&](const Measurement* second) {
        // Outside the try below, so the handler for a failed second cannot swallow it and the
        // whole read ends.
        if (stop.stop_requested()) throw HistoryAnswerStopped{};
        if (second == nullptr) {
            table.addEmpty();
            return;
        }
        try {
            if (!render(*second, table)) {
                table.addEmpty();
                return;
            }
            table.endSecond();
            if (!warned && table.anyNotConverted()) {
                logger().warning("Problem converting unit");
                warned = true;
            }
        } catch (const std::exception&) {
            if (!errorLogged) logger().error(errorText + serial);
            // An exception may come before or after the renderer opened the second. An open one
            // must be closed, while one never opened needs an empty entry.
            errorLogged = true;
            // Values already added stay; every series keeps one entry per second.
            if (table.secondOpen()) {
                table.endSecond();
            } else {
                table.addEmpty();
            }
        }
    });
    // Hands the window over to the table, which is written only after this function has returned;
    // otherwise the window would be released here.
    table.keepWindow(std::move(window));
    return true;
}

// The template's body is in this source file, so other files can link only against the table types
// named here; a new table type needs its own line.
template bool readWindow<HistorySeries>(const MeasurementSource&, const std::string&, std::int64_t, HistorySeries&,
                                        const SecondRenderer<HistorySeries>&, const std::string&,
                                        const std::stop_token&);
template bool readWindow<SpectrumColumns>(const MeasurementSource&, const std::string&, std::int64_t, SpectrumColumns&,
                                          const SecondRenderer<SpectrumColumns>&, const std::string&,
                                          const std::stop_token&);

// ---- HistoryReader ----

HistoryReader::HistoryReader(std::vector<std::string> serials, ReadMeter read)
    : serials_(std::move(serials)), read_(std::move(read)) {}

// Appends about one piece to `out` and returns whether more is to come. Only bytes added by this
// call count: with 1000 bytes in `out` and a piece of 4096, it goes on until at least 5096 or the
// end. The piece must be above zero, or the loop never advances. Do not call it again after false,
// as that would add a second "]".
bool HistoryReader::next(std::string& out, std::size_t piece, const std::stop_token& stop) {
    const std::size_t start = out.size();
    if (!opened_) {
        out.push_back('[');
        opened_ = true;
    }
    // A meter is read only once the one before it is written out, so one table is held at a time.
    // No serials at all give "[]".
    while (out.size() - start < piece) {
        if (!meter_) {
            // A meter without history is not answered at all.
            while (!meter_ && nextSerial_ < serials_.size()) meter_ = read_(serials_[nextSerial_++], stop);
            if (!meter_) {
                out.push_back(']');
                return false;
            }
            if (anyMeter_) out.append(", ");
            anyMeter_ = true;
        }
        // The table gets just the room left in this piece, and is freed as soon as it has no more
        // to write.
        if (!meter_->writeSome(out, piece - (out.size() - start))) meter_.reset();
    }
    return true;
}

// ---- HistoryAnswers ----

HistoryAnswers::HistoryAnswers(Options options) : options_(options), levels_(ByteBudget::create(options.levelBytes)) {}

// Runs before the members are destroyed, so the feeders are told to stop while the object is still
// whole.
HistoryAnswers::~HistoryAnswers() { feeders_.stopAll(); }

void HistoryAnswers::answer(Request& request, std::unique_ptr<HistoryReader> reader) {
    std::string text;
    bool more = true;
    while (more && text.size() <= options_.smallAnswer) more = reader->next(text, options_.piece, {});
    // With a small-answer limit of 1000 and pieces of 400, the loop above stops at 1200 bytes. An
    // answer that ended by then is sent whole even though it is over the limit.
    if (!more || !request.streamedAnswerAllowed()) {
        // Short, or for a caller that sends answers only whole (channel and MQTT runs).
        while (more) more = reader->next(text, options_.piece, {});
        // Frees the reader before the text is turned into the response, so the two do not add up
        // in memory.
        reader.reset();
        const bool large = text.size() > options_.smallAnswer;
        request.response()["Response"] = renderedJson(text);
        // Swapping with an empty string gives up the buffer; clear() could keep its capacity. The
        // size was therefore noted beforehand.
        std::string().swap(text);
        if (large) returnFreeMemory();
        return;
    }

    request.setStreamedJson();
    auto [head, tail] = request.envelopeAround("Response");
    // For the dispatcher's log line only: the client gets the streamed text.
    request.response()["Response"] = "(streamed)";
    // The text collected so far goes out first, behind the opening of the envelope; the feeder
    // continues where the reader stopped.
    head.append(text);
    std::string().swap(text);
    auto file = request.fileBytes();
    // A shared pointer keeps the feeder's lambda copyable, which a captured unique_ptr would not.
    std::shared_ptr<HistoryReader> shared(std::move(reader));
    const std::size_t piece = options_.piece;
    const bool started = feeders_.start(
        [file, shared, piece, first = std::move(head), tail = std::move(tail)](std::stop_token stop) mutable {
            // A stop abandons the file, which reaches the feeder even while it is inside append;
            // if the stop came earlier, the callback runs at once.
            const std::stop_callback wake(stop, [file] { file->abandon(); });
            try {
                bool more = file->append(std::move(first));
                while (more) {
                    std::string part;
                    const bool last = !shared->next(part, piece, stop);
                    if (last) part.append(tail);
                    // The append comes before the test of `last`, so the final piece with the
                    // envelope's tail is still handed over. A refused piece ends the loop without
                    // reading further meters.
                    more = file->append(std::move(part)) && !last;
                    if (last) file->setReady();
                }
            } catch (const HistoryAnswerStopped&) {
                file->fail();
            } catch (const std::exception& e) {
                logger().error("History answer broken off after its first bytes:", e.what());
                file->fail();
            }
            // The reader goes first, so that its memory is already free when returnFreeMemory
            // runs.
            shared.reset();
            returnFreeMemory();
        });
    // Without a feeder nobody would complete the file, so it is failed here.
    if (!started) file->fail();
}

}  // namespace orva
