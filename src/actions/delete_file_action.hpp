#pragma once
// "deleteFile": deletes one file on a meter, by its path as the flat listing gives it, and tells
// the download store that the file is gone from its meter.

#include <memory>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "files/meter_file_store.hpp"

namespace orva {

class deleteFileAction : public Action {
public:
    deleteFileAction(DeviceListing devices, UpdateReadTime dsc, std::shared_ptr<MeterFileStore> store);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    void deleteOn(Request& request, Device& meter, const std::string& path);

    DeviceListing devices_;
    UpdateReadTime dsc_;
    std::shared_ptr<MeterFileStore> store_;
};

}  // namespace orva
