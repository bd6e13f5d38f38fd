#pragma once
// "getStatus": the status record of every selected meter, read from the meters themselves.

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class getStatusAction : public Action {
public:
    explicit getStatusAction(DeviceListing devices, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    UpdateReadTime dsc_;
};

}  // namespace orva
