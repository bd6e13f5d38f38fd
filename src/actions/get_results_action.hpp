#pragma once
// "getResults": the latest (or averaged) results of the selected devices from the latest-value
// store, filtered by name and shown in each meter's display unit. Talks to no meter.

#include <memory>

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class GetResultsAction : public Action {
public:
    GetResultsAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                     UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    std::shared_ptr<const MeasurementSource> store_;
    UpdateReadTime dsc_;
};

}  // namespace orva
