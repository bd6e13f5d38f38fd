#pragma once
// "getSpectrumHistory": per selected meter, the spectra of its newest seconds as one series per
// band, one entry per second, shown in the display unit. Talks to no meter.

#include <memory>

#include "actions/store_reading_action.hpp"

namespace orva {

class HistoryAnswers;

class getHistoricalSpectrumAction : public StoreReadingAction {
public:
    // `answers` none: the action's own.
    getHistoricalSpectrumAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                                UpdateReadTime dsc = {}, std::shared_ptr<HistoryAnswers> answers = nullptr);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<HistoryAnswers> answers_;
};

}  // namespace orva
