#pragma once
// "downloadFileList": several files of one meter as one ZIP archive named after the meter,
// streamed to the client while it is built. Each file comes from the download store when it
// holds a copy (unless "forceDownload"), otherwise from the meter; unless "omit", every file must
// be to be had before the answer starts. A file that is not there any more is left out; one that
// cannot be had whole ends the archive failed.

#include <memory>
#include <string>
#include <vector>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "core/task_threads.hpp"
#include "files/buffered_zipper.hpp"
#include "files/file_transfers.hpp"
#include "files/folder_parser.hpp"
#include "files/meter_file_store.hpp"
#include "serving/byte_budget.hpp"

namespace orva {

class MeterArchive;

class downloadMultiple : public Action {
public:
    downloadMultiple(DeviceListing devices, std::shared_ptr<MeterFileTransfers> transfers,
                     std::shared_ptr<MeterFileStore> store, ZipOptions archive);
    ~downloadMultiple() override;
    void execute(Request& request, const ActionExtras& extras) override;

    // The error text of a failed check ("Device not found", "File not found: <paths>"), or empty
    // when the answer may start.
    std::string checkOmit(const nlohmann::ordered_json& device, const std::vector<std::string>& files, bool omit,
                          bool forceDownload);

private:
    struct Job {
        nlohmann::ordered_json device;
        std::vector<std::string> files;
        bool forceDownload = false;
    };
    void prepareZip(const Job& job, const std::shared_ptr<MeterArchive>& archive, std::stop_token stop);
    void addStoredCopy(MeterArchive& archive, const std::string& serial, const std::string& path, std::stop_token stop);
    void startTransfer(const std::shared_ptr<MeterArchive>& archive, Device& meter, const FolderTree& tree,
                       const std::string& path, std::stop_token stop);

    DeviceListing devices_;
    std::shared_ptr<MeterFileTransfers> transfers_;
    std::shared_ptr<MeterFileStore> store_;
    ZipOptions archive_;
    // The spill room of all archives of this request, over all clients.
    std::shared_ptr<ByteBudget> spill_;
    TaskThreads workers_;
};

}  // namespace orva
