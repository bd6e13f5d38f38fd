/*
 * Walks the seconds of a window: the default level visit counts along a full visit and hands on
 * the wanted spectra, while the held window iterates its vector.
 */
#include "measurement/history_window.hpp"

#include "measurement/measurement.hpp"

namespace orva {

void HistoryWindow::visitLevels(const Wanted& wanted, const LevelsVisitor& visit) const {
    std::size_t index = 0;
    this->visit([&](const Measurement* second) {
        const std::size_t at = index++;
        if (second && second->spectrumvalues && wanted(at)) visit(at, second->spectrumvalues->levels);
    });
}

void HeldHistoryWindow::visit(const Visitor& visit) const {
    for (const auto& second : seconds_) visit(second.get());
}

}  // namespace orva
