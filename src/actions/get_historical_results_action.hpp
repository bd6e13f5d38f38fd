#pragma once
// "getResultsHistory": per serial of the history store, the results of its newest seconds as one
// series per result name, one entry per second, shown in the display unit. Talks to no meter.

#include <memory>

#include "actions/store_reading_action.hpp"

namespace orva {

class HistoryAnswers;

class getHistoricalResultsAction : public StoreReadingAction {
public:
    // `answers` none: the action's own.
    getHistoricalResultsAction(std::shared_ptr<const MeasurementSource> store, UpdateReadTime dsc = {},
                               std::shared_ptr<HistoryAnswers> answers = nullptr);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<HistoryAnswers> answers_;
};

}  // namespace orva
