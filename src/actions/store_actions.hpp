#pragma once
// The download store requests: "getFileListFromServer" lists what the store holds meter by
// meter, "downloadToServer" has one meter file copied into the store at MEDIUM priority, and
// "deleteFromServer" removes one stored copy. The store itself does the work.

#include <memory>

#include "actions/meter_source.hpp"
#include "api/action.hpp"
#include "files/download_store.hpp"

namespace orva {

inline constexpr const char* kStoreNotAvailable = "The download store is not available";

class GetDbFiles : public Action {
public:
    explicit GetDbFiles(std::shared_ptr<DownloadStore> store);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<DownloadStore> store_;
};

class downloadFileAfdAction : public Action {
public:
    downloadFileAfdAction(DeviceListing devices, std::shared_ptr<DownloadStore> store);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    DeviceListing devices_;
    std::shared_ptr<DownloadStore> store_;
};

class deleteFileAfdAction : public Action {
public:
    explicit deleteFileAfdAction(std::shared_ptr<DownloadStore> store);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    std::shared_ptr<DownloadStore> store_;
};

}  // namespace orva
