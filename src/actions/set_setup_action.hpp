#pragma once
// "setSetup": a setup file from the client, in base64, written to one meter after the
// compatibility check and made active there.

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class setSetupAction : public Action {
public:
    explicit setSetupAction(DeviceListing devices, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    UpdateReadTime dsc_;
};

}  // namespace orva
