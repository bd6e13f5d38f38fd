/*
 * Regroups the seconds of one meter's history window into named series and writes them as a JSON
 * object in parts. Seconds come in first and in order: each is either added empty or opened with
 * its header, filled and closed, so seconds_ is both the count of closed seconds and the index of
 * the open one. Only then does writeSome ask the derived table for one series after another, which
 * frees them as it goes. Results are appended to a JSON writer per series; spectra go into 16-bit
 * cells that can be counted against a shared byte budget, and a large window is read again in
 * passes while it is written.
 */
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
    // The head leaves its object and the "results" array open; the closing text is appended by
    // hand below, once the last series is out.
    if (!headWritten_) {
        JsonWriter head;
        head.beginObject();
        if (header_) writeHeaderMembers(head, *header_);
        head.key("results").beginArray();
        out.append(head.view());
        headWritten_ = true;
    }
    // Without a header no second held a measurement, so the count is 0 and the array closes empty.
    const std::size_t count = header_ ? seriesCount() : 0;
    // The size is checked before a series, not after it, so a part may overshoot: with a piece of
    // 65536 bytes and series of 50000, two go out in one call.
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
    // Built aside and moved in at the end, so each opened second replaces the header of the one
    // before; a key the header lacks is left out.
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
    // The guess by position missed. Moving next_ behind the series found lets the names that
    // follow hit by position again.
    if (auto it = index_.find(name); it != index_.end()) {
        next_ = it->second + 1;
        return series_[it->second];
    }
    Series& created = series_.emplace_back();
    created.name = std::string(name);
    index_.emplace(created.name, series_.size() - 1);
    next_ = series_.size();
    created.values.beginArray();
    // A name first met in second 5 starts with five nulls, for seconds 0 to 4, which keeps its
    // entries aligned with those of the other series.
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
    // Each second starts matching names from the first series again.
    next_ = 0;
}

void HistorySeries::endSecond() {
    // Closing comes first because it raises seconds_: a series that got a value now has filled
    // equal to it, and one that got none is exactly one short.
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
    // Closes the array for good, so a series can be written only once, after the last second.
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
// With the shift, -327.68 dB becomes cell 2 and 327.65 dB becomes cell 65535, so no level meets
// the null code 0.
constexpr int kLowestHundredths = -32768;
constexpr int kHighestHundredths = 65535 - kCellShift;

// The cell of `level`; none when the cell would not give back the very same double.
std::optional<Cell> cellOf(double level) {
    if (!std::isfinite(level)) return std::nullopt;
    const double scaled = level * 100.0;
    if (!(scaled >= kLowestHundredths && scaled <= kHighestHundredths)) return std::nullopt;
    const long hundredths = std::lround(scaled);
    // Compares bits rather than values so that -0.0 is refused too. 45.3 rounds to 4530
    // hundredths, gives back the same double and becomes cell 37300; 45.305 has no whole number of
    // hundredths and gets no cell.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(hundredths) / 100.0) != std::bit_cast<std::uint64_t>(level))
        return std::nullopt;
    return static_cast<Cell>(hundredths + kCellShift);
}

// Inverse of cellOf for cells that hold a level: 37300 gives 4530 / 100.0, which is 45.3. The null
// code must be sorted out before.
double levelOf(Cell cell) { return static_cast<double>(static_cast<int>(cell) - kCellShift) / 100.0; }

// Waits for `bytes` of `budget`; HistoryAnswerStopped when `stop` comes first.
ByteBudget::Lease waitForRoom(ByteBudget& budget, std::size_t bytes, const std::stop_token& stop) {
    struct Handover {
        std::mutex mutex;
        std::condition_variable_any granted;
        std::optional<ByteBudget::Lease> lease;
    };
    // Shared with the callback, which still notifies after it has let go of the mutex; by then the
    // waiter may have returned.
    auto handover = std::make_shared<Handover>();
    auto wait = budget.acquire(bytes, [handover](ByteBudget::Lease lease) {
        {
            std::lock_guard lock(handover->mutex);
            handover->lease = std::move(lease);
        }
        handover->granted.notify_all();
    });
    // Locked only after acquire has returned, since a grant made at once runs the callback, which
    // takes the same mutex.
    std::unique_lock lock(handover->mutex);
    if (!wait) return std::move(*handover->lease);
    handover->granted.wait(lock, stop, [&] { return handover->lease.has_value(); });
    // A lease that arrived together with the stop is still handed out; the stop is then noticed at
    // the end of the second.
    if (handover->lease) return std::move(*handover->lease);
    // Released before cancel, so that a grant under way can get through its callback meanwhile.
    lock.unlock();
    if (!budget.cancel(wait)) {
        // Granted meanwhile: the lease is on its way, and goes with the handover.
        lock.lock();
        handover->granted.wait(lock, [&] { return handover->lease.has_value(); });
    }
    throw HistoryAnswerStopped{};
}

}  // namespace

SpectrumColumns::SpectrumColumns(std::shared_ptr<ByteBudget> budget, std::stop_token stop, std::size_t passBytes)
    : budget_(std::move(budget)), stop_(std::move(stop)), passBytes_(passBytes) {}

SpectrumColumns::~SpectrumColumns() {
    for (auto& block : blocks_) std::free(block.cells);
}

void SpectrumColumns::reserve(std::size_t seconds) {
    // Blocks are sized and indexed by this length, so it must stand before the first spectrum.
    // Seconds beyond it have no cells and keep their levels in the exact list.
    capacity_ = std::max(capacity_, seconds);
    layouts_.reserve(seconds);
}

void SpectrumColumns::addEmpty() {
    // One layout entry per second, empty ones too, because writeSeries looks layouts up by second.
    layouts_.emplace_back();
    ++seconds_;
}

// Units are kept once and referred to by a one-byte index; a second without a unit counts as a
// unit of its own.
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

void SpectrumColumns::assignPass(Series& series) {
    const std::size_t bytes = series.stride * capacity_ * sizeof(Cell);
    // Passes fill in the order series are created, so pass numbers never fall from one series to
    // the next. The check on passFill_ lets a series larger than the limit have a pass to itself
    // instead of leaving an empty one behind.
    if (passBytes_ > 0 && passFill_ > 0 && passFill_ + bytes > passLimit_) {
        ++lastPass_;
        passFill_ = 0;
    }
    series.pass = lastPass_;
    passFill_ += bytes;
}

std::size_t SpectrumColumns::mapBands(const SpectrumLayout& layout) {
    // Most seconds have the layout of the second before.
    if (lastMapped_ < mapped_.size() && mapped_[lastMapped_].labels == layout.labels &&
        mapped_[lastMapped_].stride == layout.stride)
        return lastMapped_;
    for (std::size_t i = 0; i < mapped_.size(); ++i) {
        Mapped& known = mapped_[i];
        // The pointers are compared first, as the contents may be many names long.
        if (known.stride != layout.stride || (known.labels != layout.labels && *known.labels != *layout.labels))
            continue;
        // Takes over the newer pointer, so the next second with these labels matches by pointer
        // alone.
        known.labels = layout.labels;
        lastMapped_ = i;
        return i;
    }

    const auto& labels = *layout.labels;
    const std::size_t stride = std::min<std::size_t>(std::max<std::size_t>(layout.axes, 1), 3);
    const std::size_t seriesBytes = stride * capacity_ * sizeof(Cell);
    Mapped mapped{layout.labels, layout.stride, std::vector<std::size_t>(labels.size(), 0)};
    std::vector<std::size_t> created;
    for (std::size_t band = 0; band < labels.size(); ++band) {
        const std::string& name = labels[band];
        // Finds names from an earlier layout and names repeated within this one. The series keeps
        // the stride it was created with, even when this layout has more axes.
        if (auto it = index_.find(name); it != index_.end()) {
            mapped.bandSeries[band] = it->second;
            continue;
        }
        Series& series = series_.emplace_back();
        series.name = name;
        series.stride = stride;
        index_.emplace(series.name, series_.size() - 1);
        mapped.bandSeries[band] = series_.size() - 1;
        created.push_back(series_.size() - 1);
    }
    if (passLimit_ == 0 && !created.empty()) {
        // The first bands set the size of a pass: as many equal parts as it takes.
        const std::size_t total = created.size() * seriesBytes;
        // For 1600 bands of three axes over 3600 seconds, a series takes 21600 bytes and all take
        // 34560000. Against 24 MiB that makes two parts, and a limit of 800 series or 17280000
        // bytes. The limit is never 0, which marks it as not set yet.
        const std::size_t parts = passBytes_ > 0 && total > passBytes_ ? (total + passBytes_ - 1) / passBytes_ : 1;
        passLimit_ =
            parts > 1 ? (created.size() + parts - 1) / parts * seriesBytes : std::max<std::size_t>(passBytes_, 1);
    }
    std::vector<std::size_t> heldNow;
    for (const std::size_t index : created) {
        assignPass(series_[index]);
        // Series of later passes get no cells here; readPass makes them when their turn comes.
        if (series_[index].pass == pass_) heldNow.push_back(index);
    }
    if (!heldNow.empty()) {
        Cell* block = newBlock(heldNow.size(), stride);
        for (std::size_t i = 0; i < heldNow.size(); ++i) series_[heldNow[i]].cells = block + i * stride * capacity_;
    }
    mapped_.push_back(std::move(mapped));
    lastMapped_ = mapped_.size() - 1;
    return lastMapped_;
}

void SpectrumColumns::addSpectrum(const json& header, const SpectrumLayout* layout, const std::vector<double>& levels,
                                  const std::optional<std::string>& unit) {
    SecondLayout second;
    // The unit and the bands are settled before the second is opened: both can throw, and a
    // failure must not leave a second open.
    second.unit = unitIndex(unit);
    const bool banded = layout && layout->labels;
    if (banded) {
        second.axes = static_cast<std::uint8_t>(std::min<std::size_t>(layout->axes, 3));
        second.listValued = layout->listValued;
        second.mapped = static_cast<std::uint32_t>(mapBands(*layout) + 1);
    }
    openSecond(header);
    layouts_.push_back(second);
    // seconds_ is still the index of this second, as it rises only in endSecond.
    if (banded) storeLevels(seconds_, second, mapped_[second.mapped - 1], levels);
}

void SpectrumColumns::storeLevels(std::size_t s, const SecondLayout& second, const Mapped& mapped,
                                  const std::vector<double>& levels) {
    const std::size_t bands = mapped.bandSeries.size();
    const std::size_t axes = second.axes;
    // Levels that do not fill the layout (a row that changed since it was read whole) are not read.
    if (bands == 0 || levels.size() < bands + (axes > 0 ? axes - 1 : 0) * mapped.stride) return;
    for (std::size_t band = 0; band < bands; ++band) {
        Series& series = series_[mapped.bandSeries[band]];
        // Another pass holds it, or a name met twice in one second: the first value counts.
        if (series.pass != pass_ || series.lastSecond == s) continue;
        // Marks the second as taken even when the levels go to the exact list, so a repeated name
        // cannot add a second entry.
        series.lastSecond = s;
        double read[3] = {0.0, 0.0, 0.0};
        // Levels lie axis after axis: with a stride of 1600, axis 1 of band 2 is at index 1602.
        for (std::size_t a = 0; a < axes; ++a) read[a] = levels[band + a * mapped.stride];
        Cell cells[3] = {kNullCell, kNullCell, kNullCell};
        // All axes of a value go the same way: one level without a cell sends the whole value to
        // the exact list, and its cells stay null.
        bool fits = s < capacity_ && axes <= series.stride;
        for (std::size_t a = 0; fits && a < axes; ++a) {
            const auto cell = cellOf(read[a]);
            if (cell) {
                cells[a] = *cell;
            } else {
                fits = false;
            }
        }
        if (fits) {
            std::copy(cells, cells + axes, series.cells + s * series.stride);
        } else {
            series.exact.push_back(Exact{s, {read[0], read[1], read[2]}});
        }
    }
}

void SpectrumColumns::endSecond() {
    // Checked once per second, before closing it, so an unwanted answer stops in the middle of its
    // window.
    if (stop_.stop_requested()) throw HistoryAnswerStopped{};
    closeSecond();
}

void SpectrumColumns::keepWindow(std::unique_ptr<HistoryWindow> window) {
    // With a single pass nothing is read again, and the window is freed on return.
    if (lastPass_ > 0) window_ = std::move(window);
}

void SpectrumColumns::readPass(std::size_t pass) {
    // The series of the pass before are written: their levels go before this pass waits for room,
    // so it never waits for itself.
    for (auto& block : blocks_) std::free(block.cells);
    blocks_.clear();
    levelBytes_ = 0;
    for (auto& series : series_) {
        // The cells were just freed, so no pointer into them may stay behind.
        if (series.pass == pass_) series.cells = nullptr;
    }
    pass_ = pass;
    // Strides lie between 1 and 3, as mapBands clamps them. Series of equal stride share a block;
    // only the first block made here can wait for room.
    for (std::size_t stride = 1; stride <= 3; ++stride) {
        std::vector<std::size_t> group;
        for (std::size_t i = 0; i < series_.size(); ++i) {
            if (series_[i].pass == pass && series_[i].stride == stride) group.push_back(i);
        }
        if (group.empty()) continue;
        Cell* block = newBlock(group.size(), stride);
        for (std::size_t k = 0; k < group.size(); ++k) series_[group[k]].cells = block + k * stride * capacity_;
    }
    // Marks the layouts with at least one band in this pass, so that the levels of other seconds
    // need not be visited.
    std::vector<bool> layoutInPass(mapped_.size(), false);
    for (std::size_t m = 0; m < mapped_.size(); ++m) {
        for (const std::size_t index : mapped_[m].bandSeries) {
            if (series_[index].pass == pass) layoutInPass[m] = true;
        }
    }
    if (window_) {
        window_->visitLevels(
            [&](std::size_t s) {
                return s < layouts_.size() && layouts_[s].mapped != 0 && layoutInPass[layouts_[s].mapped - 1];
            },
            [&](std::size_t s, const std::vector<double>& levels) {
                if (stop_.stop_requested()) throw HistoryAnswerStopped{};
                const SecondLayout& second = layouts_[s];
                storeLevels(s, second, mapped_[second.mapped - 1], levels);
            });
    }
    // No later pass needs the window.
    if (pass == lastPass_) window_.reset();
}

void SpectrumColumns::writeSeries(std::size_t index, JsonWriter& out) {
    Series& series = series_[index];
    // Works because series are written in index order and pass numbers never fall along it: once a
    // series of the next pass is due, those of the current one are done.
    if (series.pass != pass_) readPass(series.pass);
    out.beginObject().key("name").string(series.name).key("values").beginArray();
    std::string_view unit;
    bool hasUnit = false;
    std::string_view fallbackUnit;
    bool hasFallbackUnit = false;
    std::size_t nextExact = 0;
    for (std::size_t s = 0; s < seconds_; ++s) {
        const SecondLayout& second = layouts_[s];
        double read[3] = {0.0, 0.0, 0.0};
        // One cursor is enough, since the exact list is in second order. It is asked before the
        // cells, which are null for such a second.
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
        // The newest value sets the fallback unit; a converted one also sets the unit that wins
        // below, so one unconverted second does not change the unit of the series.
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
    // Swapping with an empty vector gives the memory back, which clear would not do.
    std::vector<Exact>().swap(series.exact);
    // Logged once per table, with the last series, because conversion happens only while writing.
    if (index + 1 == series_.size() && notConverted_) logger().warning("Problem converting unit");
}

}  // namespace orva
