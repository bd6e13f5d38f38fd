#pragma once
// "getSetup": the active measurement setup of one meter as the maker's setup file, in base64.

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class getSetupAction : public Action {
public:
    explicit getSetupAction(DeviceListing devices, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    UpdateReadTime dsc_;
};

}  // namespace orva
