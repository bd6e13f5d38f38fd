#pragma once
// "getSpectrumResults": the spectrum of each selected meter's latest measurement, vibration
// spectra in the meter's display unit unless the client asks for decibels. Talks to no meter.

#include <memory>

#include "actions/store_reading_action.hpp"

namespace orva {

class getSpectrumAction : public StoreReadingAction {
public:
    getSpectrumAction(DeviceListing devices, std::shared_ptr<const MeasurementSource> store, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;
};

}  // namespace orva
