#include "actions/history_tables.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

#include "actions/meter_rendering.hpp"
#include "core/logger.hpp"

namespace orva {

using json = nlohmann::ordered_json;

// ---- HistoryTable ----

bool HistoryTable::writeSome(std::string& out, std::size_t piece) {
    const std::size_t start = out.size();
    if (!headWritten_) {
        JsonWriter head;
        head.beginObject();
        if (header_) writeHeaderMembers(head, *header_);
        head.key("results").beginArray();
        out.append(head.view());
        headWritten_ = true;
    }
    const std::size_t count = header_ ? seriesCount() : 0;
    while (written_ < count && out.size() - start < piece) {
        if (written_ > 0) out.append(", ");
        JsonWriter series;
        writeSeries(written_++, series);
        out.append(series.view());
    }
    if (written_ < count) return true;
    out.append("]}");
    return false;
}

void HistoryTable::openSecond(const json& header) {
    json trimmed = json::object();
    for (const char* key : {"serial", "type", "status"}) {
        if (auto it = header.find(key); it != header.end()) trimmed[key] = *it;
    }
    header_ = std::move(trimmed);
    open_ = true;
}

// ---- HistorySeries ----

HistorySeries::Series& HistorySeries::seriesFor(std::string_view name) {
    // The values of one meter's seconds come in the same order second after second.
    if (next_ < series_.size() && series_[next_].name == name) return series_[next_++];
    if (auto it = index_.find(name); it != index_.end()) {
        next_ = it->second + 1;
        return series_[it->second];
    }
    Series& created = series_.emplace_back();
    created.name = std::string(name);
    index_.emplace(created.name, series_.size() - 1);
    next_ = series_.size();
    created.values.beginArray();
    for (std::size_t i = 0; i < seconds_; ++i) created.values.null();
    created.filled = seconds_;
    return created;
}

void HistorySeries::addEmpty() {
    ++seconds_;
    for (auto& series : series_) {
        series.values.null();
        ++series.filled;
    }
}

void HistorySeries::beginSecond(const json& header, bool withUnits) {
    openSecond(header);
    withUnits_ = withUnits;
    next_ = 0;
}

void HistorySeries::endSecond() {
    closeSecond();
    for (auto& series : series_) {
        if (series.filled < seconds_) {
            series.values.null();
            ++series.filled;
        }
    }
}

void HistorySeries::writeSeries(std::size_t index, JsonWriter& out) {
    Series& series = series_[index];
    series.values.endArray();
    out.beginObject().key("name").string(series.name).key("values").raw(series.values.view());
    out.key("unit");
    if (series.hasUnit) {
        out.string(series.unit);
    } else if (series.hasFallbackUnit) {
        out.string(series.fallbackUnit);
    } else {
        out.null();
    }
    out.endObject();
    series.values = JsonWriter();
}

// ---- SpectrumColumns ----

namespace {

using Cell = std::uint16_t;

// A cell holds a level of a whole number of hundredths of a dB, as meters send them, shifted
// above the two codes that are no level.
constexpr Cell kNullCell = 0;
constexpr int kCellShift = 32770;
constexpr int kLowestHundredths = -32768;
constexpr int kHighestHundredths = 65535 - kCellShift;

// The cell of `level`; none when the cell would not give back the very same double.
std::optional<Cell> cellOf(double level) {
    if (!std::isfinite(level)) return std::nullopt;
    const double scaled = level * 100.0;
    if (!(scaled >= kLowestHundredths && scaled <= kHighestHundredths)) return std::nullopt;
    const long hundredths = std::lround(scaled);
    if (std::bit_cast<std::uint64_t>(static_cast<double>(hundredths) / 100.0) != std::bit_cast<std::uint64_t>(level))
        return std::nullopt;
    return static_cast<Cell>(hundredths + kCellShift);
}

double levelOf(Cell cell) { return static_cast<double>(static_cast<int>(cell) - kCellShift) / 100.0; }

// Waits for `bytes` of `budget`; HistoryAnswerStopped when `stop` comes first.
ByteBudget::Lease waitForRoom(ByteBudget& budget, std::size_t bytes, const std::stop_token& stop) {
    struct Handover {
        std::mutex mutex;
        std::condition_variable_any granted;
        std::optional<ByteBudget::Lease> lease;
    };
    auto handover = std::make_shared<Handover>();
    auto wait = budget.acquire(bytes, [handover](ByteBudget::Lease lease) {
        {
            std::lock_guard lock(handover->mutex);
            handover->lease = std::move(lease);
        }
        handover->granted.notify_all();
    });
    std::unique_lock lock(handover->mutex);
    if (!wait) return std::move(*handover->lease);
    handover->granted.wait(lock, stop, [&] { return handover->lease.has_value(); });
    if (handover->lease) return std::move(*handover->lease);
    lock.unlock();
    if (!budget.cancel(wait)) {
        // Granted meanwhile: the lease is on its way, and goes with the handover.
        lock.lock();
        handover->granted.wait(lock, [&] { return handover->lease.has_value(); });
    }
    throw HistoryAnswerStopped{};
}

}  // namespace

SpectrumColumns::SpectrumColumns(std::shared_ptr<ByteBudget> budget, std::stop_token stop)
    : budget_(std::move(budget)), stop_(std::move(stop)) {}

SpectrumColumns::~SpectrumColumns() {
    for (auto& block : blocks_) std::free(block.cells);
}

void SpectrumColumns::reserve(std::size_t seconds) {
    capacity_ = std::max(capacity_, seconds);
    layouts_.reserve(seconds);
}

void SpectrumColumns::addEmpty() {
    layouts_.emplace_back();
    ++seconds_;
}

std::uint8_t SpectrumColumns::unitIndex(const std::optional<std::string>& unit) {
    for (std::size_t i = 0; i < units_.size(); ++i) {
        if (units_[i] == unit) return static_cast<std::uint8_t>(i);
    }
    // The units of spectra are a handful ("dB", "m/s²", "mm/s", none).
    if (units_.size() == 255) throw std::runtime_error("too many spectrum units in one history");
    units_.push_back(unit);
    return static_cast<std::uint8_t>(units_.size() - 1);
}

SpectrumColumns::Cell* SpectrumColumns::newBlock(std::size_t series, std::size_t stride) {
    const std::size_t cells = series * stride * capacity_;
    const std::size_t bytes = cells * sizeof(Cell);
    ByteBudget::Lease lease;
    if (budget_) {
        if (blocks_.empty()) {
            lease = waitForRoom(*budget_, bytes, stop_);
        } else if (auto granted = budget_->tryAcquire(bytes)) {
            // A later block is not waited for: this answer holds levels already, and two answers
            // waiting for each other's room would wait for ever.
            lease = std::move(*granted);
        }
    }
    // Zeroed pages cost nothing until a level is written into them: empty seconds stay free.
    auto* block = static_cast<Cell*>(std::calloc(cells == 0 ? 1 : cells, sizeof(Cell)));
    if (!block) throw std::bad_alloc();
    blocks_.push_back(Block{block, std::move(lease)});
    levelBytes_ += bytes;
    return block;
}

void SpectrumColumns::mapBands(const SpectrumLayout& layout) {
    if (layout.labels == mappedLabels_) return;
    const auto& labels = *layout.labels;
    const std::size_t stride = std::min<std::size_t>(std::max<std::size_t>(layout.axes, 1), 3);
    std::vector<std::size_t> created;
    bandSeries_.assign(labels.size(), 0);
    for (std::size_t band = 0; band < labels.size(); ++band) {
        const std::string& name = labels[band];
        if (auto it = index_.find(name); it != index_.end()) {
            bandSeries_[band] = it->second;
            continue;
        }
        Series& series = series_.emplace_back();
        series.name = name;
        series.stride = stride;
        index_.emplace(series.name, series_.size() - 1);
        bandSeries_[band] = series_.size() - 1;
        created.push_back(series_.size() - 1);
    }
    if (!created.empty()) {
        Cell* block = newBlock(created.size(), stride);
        for (std::size_t i = 0; i < created.size(); ++i) series_[created[i]].cells = block + i * stride * capacity_;
    }
    mappedLabels_ = layout.labels;
}

void SpectrumColumns::addSpectrum(const json& header, const SpectrumLayout* layout, const std::vector<double>& levels,
                                  const std::optional<std::string>& unit) {
    SecondLayout second;
    second.unit = unitIndex(unit);
    if (layout && layout->labels) {
        second.axes = static_cast<std::uint8_t>(std::min<std::size_t>(layout->axes, 3));
        second.listValued = layout->listValued;
        mapBands(*layout);
    }
    openSecond(header);
    layouts_.push_back(second);
    if (!layout || !layout->labels) return;
    const std::size_t s = seconds_;
    for (std::size_t band = 0; band < layout->bands(); ++band) {
        Series& series = series_[bandSeries_[band]];
        // A name met twice in one second keeps its first value.
        if (series.lastSecond == s) continue;
        series.lastSecond = s;
        double read[3] = {0.0, 0.0, 0.0};
        for (std::size_t a = 0; a < second.axes; ++a) read[a] = levels[band + a * layout->stride];
        Cell cells[3] = {kNullCell, kNullCell, kNullCell};
        bool fits = s < capacity_ && second.axes <= series.stride;
        for (std::size_t a = 0; fits && a < second.axes; ++a) {
            const auto cell = cellOf(read[a]);
            if (cell) {
                cells[a] = *cell;
            } else {
                fits = false;
            }
        }
        if (fits) {
            std::copy(cells, cells + second.axes, series.cells + s * series.stride);
        } else {
            series.exact.push_back(Exact{s, {read[0], read[1], read[2]}});
        }
    }
}

void SpectrumColumns::endSecond() {
    if (stop_.stop_requested()) throw HistoryAnswerStopped{};
    closeSecond();
}

void SpectrumColumns::writeSeries(std::size_t index, JsonWriter& out) {
    Series& series = series_[index];
    out.beginObject().key("name").string(series.name).key("values").beginArray();
    std::string_view unit;
    bool hasUnit = false;
    std::string_view fallbackUnit;
    bool hasFallbackUnit = false;
    std::size_t nextExact = 0;
    for (std::size_t s = 0; s < seconds_; ++s) {
        const SecondLayout& second = layouts_[s];
        double read[3] = {0.0, 0.0, 0.0};
        if (nextExact < series.exact.size() && series.exact[nextExact].second == s) {
            std::copy(series.exact[nextExact].levels, series.exact[nextExact].levels + 3, read);
            ++nextExact;
        } else if (s < capacity_ && series.cells && series.cells[s * series.stride] != kNullCell) {
            for (std::size_t a = 0; a < second.axes; ++a) read[a] = levelOf(series.cells[s * series.stride + a]);
        } else {
            out.null();
            continue;
        }
        const ShownValue shown = writeBandLevels(out, read, second.axes, second.listValued, units_[second.unit]);
        if (!shown.converted) notConverted_ = true;
        fallbackUnit = shown.unit;
        hasFallbackUnit = true;
        if (shown.converted) {
            unit = shown.unit;
            hasUnit = true;
        }
    }
    out.endArray().key("unit");
    if (hasUnit) {
        out.string(unit);
    } else if (hasFallbackUnit) {
        out.string(fallbackUnit);
    } else {
        out.null();
    }
    out.endObject();
    std::vector<Exact>().swap(series.exact);
    if (index + 1 == series_.size() && notConverted_) logger().warning("Problem converting unit");
}

}  // namespace orva
