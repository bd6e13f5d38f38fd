#pragma once
// What the file requests need of the download store: whether a meter file has a complete copy
// there, the copy itself, and the notice that a file is gone from its meter. The automatic
// downloader implements it; until it exists the store is empty.

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

namespace orva {

struct StoredFile {
    std::unique_ptr<std::istream> content;
    std::uint64_t size = 0;
};

class MeterFileStore {
public:
    virtual ~MeterFileStore() = default;
    // A complete copy of that meter path is stored.
    virtual bool isFileDownloaded(const std::string& deviceSerial, const std::string& path) = 0;
    // The stored copy opened for reading; throws when there is none or it cannot be opened.
    virtual StoredFile openDownloadedFile(const std::string& deviceSerial, const std::string& path) = 0;
    // The file was deleted on its meter.
    virtual void fileDeletedFromDevice(const std::string& deviceSerial, const std::string& path) = 0;
};

// The store before the automatic downloader exists: holds nothing, takes every notice.
class EmptyMeterFileStore : public MeterFileStore {
public:
    bool isFileDownloaded(const std::string&, const std::string&) override { return false; }
    StoredFile openDownloadedFile(const std::string&, const std::string&) override;
    void fileDeletedFromDevice(const std::string&, const std::string&) override {}
};

}  // namespace orva
