#pragma once
// "copySetup": the active setup of one meter written to, and made active on, every named target
// meter whose type accepts it.

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class copySetupAction : public Action {
public:
    explicit copySetupAction(DeviceListing devices, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    void copy(Request& request);

    DeviceListing devices_;
    UpdateReadTime dsc_;
};

}  // namespace orva
