#pragma once
// "setAfdConfig": changes the automatic-download settings without a restart. Every parameter is
// checked first, the size limit against what the store already holds, then all are saved in one
// go; a disk with less room than the size limit still needs gets a warning.

#include <memory>

#include "actions/download_store_usage.hpp"
#include "api/action.hpp"
#include "core/autodownload_settings.hpp"

namespace orva {

class Config;

class setAfdConfigAction : public Action {
public:
    struct Parts {
        Config& settings;
        std::shared_ptr<DownloadStoreUsage> afd;
        FreeSpaceProbe freeSpace;
        DownloadFolderRule folders;
    };
    explicit setAfdConfigAction(Parts parts);
    void execute(Request& request, const ActionExtras& extras) override;

private:
    void warnOnShortSpace(Request& request, const Json& section);

    Parts parts_;
};

}  // namespace orva
