#pragma once
// "getResults": the latest (or averaged) results of the selected devices from the latest-value
// store, filtered by name and shown in each meter's display unit. Talks to no meter.

#include <memory>

#include "actions/store_reading_action.hpp"

namespace orva {

class GetResultsAction : public StoreReadingAction {
public:
    GetResultsAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace orva
