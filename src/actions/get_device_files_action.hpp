#pragma once
// "getFileList": the files stored on the selected meters, read afresh from each meter, as one
// flat list or one folder tree per meter, filtered by extension and creation date.

#include "actions/meter_source.hpp"
#include "api/action.hpp"

namespace orva {

class GetDeviceFiles : public Action {
public:
    explicit GetDeviceFiles(DeviceListing devices, UpdateReadTime dsc = {});
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    UpdateReadTime dsc_;
};

}  // namespace orva
