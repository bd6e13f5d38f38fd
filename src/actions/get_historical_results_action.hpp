#pragma once
// "getResultsHistory": per serial of the history store, the results of its newest seconds as one
// series per result name, one entry per second, shown in the display unit. Talks to no meter.

#include <memory>

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class getHistoricalResultsAction : public Action {
public:
    getHistoricalResultsAction(std::shared_ptr<const MeasurementSource> store,
                               UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<const MeasurementSource> store_;
    UpdateReadTime dsc_;
};

}  // namespace orva
