#pragma once
// "downloadFileList": several files of one meter as one ZIP archive named after the meter,
// streamed to the client while it is built. Each file comes from the download store when it
// holds a copy (unless "forceDownload"), otherwise from the meter; unless "omit", every file must
// be to be had before the answer starts.

#include <memory>
#include <string>
#include <vector>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "core/task_threads.hpp"
#include "files/buffered_zipper.hpp"
#include "files/file_transfers.hpp"
#include "files/meter_file_store.hpp"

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
    void addStoredCopy(MeterArchive& archive, const std::string& serial, const std::string& path);
    void startTransfer(const std::shared_ptr<MeterArchive>& archive, Device& meter, const std::string& path,
                       std::stop_token stop);

    DeviceListing devices_;
    std::shared_ptr<MeterFileTransfers> transfers_;
    std::shared_ptr<MeterFileStore> store_;
    ZipOptions archive_;
    TaskThreads workers_;
};

}  // namespace orva
