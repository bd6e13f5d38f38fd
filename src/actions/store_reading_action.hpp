#pragma once
// The base of the requests that read the latest-value store for the selected devices: the
// registry listing, the store and the read-time hook they all need. Talks to no meter.

#include <memory>
#include <string>

#include "actions/meter_rendering.hpp"
#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class StoreReadingAction : public Action {
protected:
    StoreReadingAction(std::string name, DeviceListing devices, std::shared_ptr<const MeasurementSource> store,
                       UpdateReadTime dsc)
        : devices_(std::move(devices)), store_(std::move(store)), dsc_(std::move(dsc)) {
        setName(std::move(name));
        setTokenRequire(readingTokenLevel());
    }

    DeviceListing devices_;
    std::shared_ptr<const MeasurementSource> store_;
    UpdateReadTime dsc_;
};

}  // namespace orva
