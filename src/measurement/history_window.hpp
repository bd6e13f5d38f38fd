#pragma once
// A window of one meter's history, taken at one moment: the newest seconds up to then, oldest
// first, and the very same seconds at every visit, however the history moves on meanwhile. A
// reader that cannot hold all it makes of a window at once reads it more than once.

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace orva {

class Measurement;

class HistoryWindow {
public:
    // One second; null: a second without a measurement.
    using Visitor = std::function<void(const Measurement* second)>;
    // The spectrum levels of second `index`, as the second's measurement holds them.
    using LevelsVisitor = std::function<void(std::size_t index, const std::vector<double>& levels)>;
    using Wanted = std::function<bool(std::size_t index)>;

    virtual ~HistoryWindow() = default;

    virtual std::size_t size() const = 0;
    // Every second, oldest first. A second rebuilt for the visit lives only for its call.
    virtual void visit(const Visitor& visit) const = 0;
    // The spectrum levels of the seconds `wanted` names, oldest first; a second without a
    // spectrum, or one that cannot be read (any more), is passed over. A store that rebuilds its
    // seconds from stored rows reads only the levels of each and checks no more of the row: it
    // is meant for seconds that a visit has read whole.
    virtual void visitLevels(const Wanted& wanted, const LevelsVisitor& visit) const;
};

// A window of measurements held in memory.
class HeldHistoryWindow final : public HistoryWindow {
public:
    explicit HeldHistoryWindow(std::vector<std::shared_ptr<const Measurement>> seconds)
        : seconds_(std::move(seconds)) {}

    std::size_t size() const override { return seconds_.size(); }
    void visit(const Visitor& visit) const override;

private:
    std::vector<std::shared_ptr<const Measurement>> seconds_;
};

}  // namespace orva
