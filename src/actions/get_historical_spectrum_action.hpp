#pragma once
// "getSpectrumHistory": per selected meter, the spectra of its newest seconds as one series per
// band, one entry per second, shown in the display unit. Talks to no meter.

#include <memory>

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class getHistoricalSpectrumAction : public Action {
public:
    getHistoricalSpectrumAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                                UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    std::shared_ptr<const MeasurementSource> store_;
    UpdateReadTime dsc_;
};

}  // namespace orva
