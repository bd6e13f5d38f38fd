#pragma once
// "getSpectrumHistory": per selected meter, the spectra of its newest seconds as one series per
// band, one entry per second, shown in the display unit. Talks to no meter.

#include <memory>

#include "actions/store_reading_action.hpp"

namespace orva {

class getHistoricalSpectrumAction : public StoreReadingAction {
public:
    getHistoricalSpectrumAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                                UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace orva
