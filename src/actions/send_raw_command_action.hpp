#pragma once
// "sendRawCommand": one command of the meter protocol, exactly as the client wrote it, to every
// selected meter, answered with each meter's reply text.

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class sendRawCommandAction : public Action {
public:
    explicit sendRawCommandAction(DeviceListing devices, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    UpdateReadTime dsc_;
};

}  // namespace orva
