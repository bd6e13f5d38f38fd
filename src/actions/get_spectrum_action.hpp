#pragma once
// "getSpectrumResults": the spectrum of each selected meter's latest measurement, vibration
// spectra in the meter's display unit unless the client asks for decibels. Talks to no meter.

#include <memory>

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class getSpectrumAction : public Action {
public:
    getSpectrumAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                      UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    std::shared_ptr<const MeasurementSource> store_;
    UpdateReadTime dsc_;
};

}  // namespace orva
