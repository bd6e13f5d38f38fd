#pragma once
// "downloadFile": one meter file as a file answer: a stored file by its path (from the download
// store when it holds a complete copy, else streamed from the meter from "offset" on), or the
// file the meter is recording now, streamed until the recording has stopped.

#include <memory>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "core/task_threads.hpp"
#include "files/file_transfers.hpp"
#include "files/meter_file_store.hpp"

namespace orva {

class downloadFileAction : public Action {
public:
    downloadFileAction(DeviceListing devices, std::shared_ptr<MeterFileTransfers> transfers,
                       std::shared_ptr<MeterFileStore> store);
    ~downloadFileAction() override;
    void execute(Request& request, const ActionExtras& extras) override;

private:
    void serveStoredCopy(Request& request, const std::string& serial, const std::string& path);
    void serveByPath(Request& request, Device& meter, const std::string& path, std::int64_t offset);
    void serveCurrent(Request& request, Device& meter, bool wav);

    DeviceListing devices_;
    std::shared_ptr<MeterFileTransfers> transfers_;
    std::shared_ptr<MeterFileStore> store_;
    TaskThreads copies_;  // feed stored copies into their answers
};

}  // namespace orva
