#pragma once
// One meter's history window regrouped for a history reply: one series per name, one entry per
// second of the window in every series (null where that second holds no value of that name),
// each series with the unit its values are shown in, and the header of the newest second that
// held a measurement. The object is written a part at a time, a series after another, so a
// reply never holds more than one meter's table and one part of its text.
//
// Results are kept as their text: a meter's results over an hour are a few megabytes. Spectra are
// kept as their levels, in hundredths of a dB as the meters send them: an hour of a 1600-line
// three-axis FFT is 130 MB as text and 35 MB as levels.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "measurement/history_window.hpp"
#include "measurement/reply_writer.hpp"
#include "measurement/spectrum_parser.hpp"
#include "serving/byte_budget.hpp"

namespace orva {

// Thrown through the reading of a window when its answer is no longer wanted (the client left,
// the service stops). Deliberately no std::exception: a second's failure is caught as one, this
// must pass.
struct HistoryAnswerStopped {};

class HistoryTable {
public:
    virtual ~HistoryTable() = default;

    // The window's length in seconds, told before its first second.
    virtual void reserve(std::size_t seconds) { (void)seconds; }
    // A second without a measurement (or one that could not be rendered, or is not shown).
    virtual void addEmpty() = 0;
    // Ends the open second: every series that got no value from it gets null.
    virtual void endSecond() = 0;
    bool secondOpen() const { return open_; }
    std::size_t seconds() const { return seconds_; }
    // Whether some value of the seconds so far could not be converted, when that is known while
    // the window is read.
    virtual bool anyNotConverted() const { return false; }
    // The window the table was read from, once it is read: kept by a table that reads it again.
    virtual void keepWindow(std::unique_ptr<HistoryWindow> window) { (void)window; }

    // Appends the next part of the history object to `out`: {"serial", "type", "status",
    // "results": [{"name", "values", "unit"}, ...]}, only {"results": []} when no second held a
    // measurement. Writes series until `out` has grown by `piece` bytes; false once the whole
    // object is in `out`. Each series is freed once it is written.
    bool writeSome(std::string& out, std::size_t piece);

protected:
    // Opens a rendered second: only the identity of its header is kept, since what belongs to
    // one reading (mode, spectrum type, integration period) is not part of a history.
    void openSecond(const nlohmann::ordered_json& header);
    void closeSecond() {
        open_ = false;
        ++seconds_;
    }
    virtual std::size_t seriesCount() const = 0;
    // {"name", "values", "unit"} of series `index`, which may be freed afterwards.
    virtual void writeSeries(std::size_t index, JsonWriter& out) = 0;

    std::optional<nlohmann::ordered_json> header_;
    std::size_t seconds_ = 0;
    bool open_ = false;

private:
    bool headWritten_ = false;
    std::size_t written_ = 0;
};

// The results of a window, each series as the text of its values.
class HistorySeries : public HistoryTable {
public:
    void addEmpty() override;
    // A rendered second: beginSecond with its header, addValue for each of its values, then
    // endSecond. Whatever may fail is done before beginSecond. `withUnits` false: the second
    // has no target unit (the weather station) and records none.
    void beginSecond(const nlohmann::ordered_json& header, bool withUnits = true);
    // The next value of the open second: `write(JsonWriter&)` writes its data and returns how
    // it was shown. A name met twice in one second keeps its first value.
    template <class Write>
    void addValue(std::string_view name, Write&& write) {
        Series& series = seriesFor(name);
        if (series.filled > seconds_) return;
        const ShownValue shown = write(series.values);
        ++series.filled;
        if (!shown.converted) notConverted_ = true;
        if (!withUnits_) return;
        series.fallbackUnit.assign(shown.unit);
        series.hasFallbackUnit = true;
        if (shown.converted) {
            series.unit.assign(shown.unit);
            series.hasUnit = true;
        }
    }
    void endSecond() override;
    bool anyNotConverted() const override { return notConverted_; }

protected:
    std::size_t seriesCount() const override { return series_.size(); }
    void writeSeries(std::size_t index, JsonWriter& out) override;

private:
    struct Series {
        std::string name;
        JsonWriter values;       // the open array of values
        std::size_t filled = 0;  // seconds written into it
        std::string unit;        // of the newest converted value
        bool hasUnit = false;
        std::string fallbackUnit;      // of the newest value at all
        bool hasFallbackUnit = false;  // none: the series is written with a null unit
    };
    Series& seriesFor(std::string_view name);

    std::deque<Series> series_;                                // stable: index_ views their names
    std::unordered_map<std::string_view, std::size_t> index_;  // views of the names in series_
    std::size_t next_ = 0;  // where the next value of a second is likely to be, as in the last
    bool withUnits_ = true;
    bool notConverted_ = false;
};

// The spectra of a window, each band's series as its levels. The levels live in a few large
// blocks, one per set of bands that came at once, taken from `budget` (when given) before they
// are made: the first block of a meter waits for room, so answers at once hold only so many
// levels; a later one (a band layout that changed inside the window) takes what it needs.
//
// A window whose levels would take more than `passBytes` is read in passes over the very same
// seconds, each holding the levels of a part of the bands, in band order: the first pass reads
// the seconds whole; the later ones, run as their first series is written, read only the levels
// of the seconds that showed a spectrum. The series and their text are the same either way.
class SpectrumColumns : public HistoryTable {
public:
    // A 1600-line three-axis FFT over an hour (35 MB) is read in two passes.
    static constexpr std::size_t kPassBytes = 24u << 20;

    // `stop` ends a wait for room: addSpectrum then throws HistoryAnswerStopped. `passBytes` 0:
    // every window in one pass.
    SpectrumColumns(std::shared_ptr<ByteBudget> budget, std::stop_token stop, std::size_t passBytes = kPassBytes);
    ~SpectrumColumns() override;

    void reserve(std::size_t seconds) override;
    void addEmpty() override;
    // A rendered second: its header, then the band levels of `layout` (none: a second without
    // a spectrum) to be shown in `unit`. Leaves the second open for endSecond.
    void addSpectrum(const nlohmann::ordered_json& header, const SpectrumLayout* layout,
                     const std::vector<double>& levels, const std::optional<std::string>& unit);
    void endSecond() override;
    void keepWindow(std::unique_ptr<HistoryWindow> window) override;

    // Bytes held as levels.
    std::size_t levelBytes() const { return levelBytes_; }
    // Passes over the window, the first included.
    std::size_t passes() const { return lastPass_ + 1; }

protected:
    std::size_t seriesCount() const override { return series_.size(); }
    void writeSeries(std::size_t index, JsonWriter& out) override;

private:
    using Cell = std::uint16_t;
    // A level that cannot be kept in a cell (not a whole number of hundredths, outside the
    // cells' range, not finite, -0.0) or a band with more axes than its cells.
    struct Exact {
        std::size_t second;
        double levels[3];
    };
    struct Series {
        std::string name;
        Cell* cells = nullptr;  // `stride` cells per second of the window; 0: null
        std::size_t stride = 1;
        std::size_t pass = 0;      // the pass that holds its levels
        std::vector<Exact> exact;  // in second order
        std::size_t lastSecond = static_cast<std::size_t>(-1);
    };
    // A band layout met in the window, and the series of each of its bands.
    struct Mapped {
        std::shared_ptr<const std::vector<std::string>> labels;
        std::size_t stride = 0;  // of the levels
        std::vector<std::size_t> bandSeries;
    };
    struct SecondLayout {
        std::uint8_t unit = 0;  // index into units_
        std::uint8_t axes = 1;
        bool listValued = false;
        std::uint32_t mapped = 0;  // 1 + index into mapped_; 0: no bands
    };
    struct Block {
        Cell* cells;
        ByteBudget::Lease lease;
    };

    // The index into mapped_ of `layout`; series for its new bands, those of the pass being read
    // made in one block.
    std::size_t mapBands(const SpectrumLayout& layout);
    void assignPass(Series& series);
    Cell* newBlock(std::size_t series, std::size_t stride);
    // The levels of second `s` of the series the pass being read holds.
    void storeLevels(std::size_t s, const SecondLayout& second, const Mapped& mapped,
                     const std::vector<double>& levels);
    // Gives up the levels of the pass before and reads pass `pass` of the window.
    void readPass(std::size_t pass);
    std::uint8_t unitIndex(const std::optional<std::string>& unit);

    std::shared_ptr<ByteBudget> budget_;
    std::stop_token stop_;
    const std::size_t passBytes_;
    std::size_t passLimit_ = 0;  // levels of one pass, set by the first bands
    std::size_t passFill_ = 0;   // levels of the last pass so far
    std::size_t lastPass_ = 0;
    std::size_t pass_ = 0;  // the pass whose levels are held
    std::unique_ptr<HistoryWindow> window_;
    std::size_t capacity_ = 0;  // seconds each block has room for
    std::vector<SecondLayout> layouts_;
    std::vector<std::optional<std::string>> units_;
    std::deque<Series> series_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<Block> blocks_;
    std::size_t levelBytes_ = 0;
    std::vector<Mapped> mapped_;
    std::size_t lastMapped_ = 0;
    bool notConverted_ = false;
};

}  // namespace orva
