#pragma once
// Each meter's files as its download pass last listed them. A list is never changed in place:
// readers keep the list they fetched while a pass replaces it or a deletion takes a file out.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/device_file.hpp"

namespace orva {

class MeterFileLists {
public:
    using List = std::shared_ptr<const std::vector<DeviceFile>>;

    void set(const std::string& serial, std::vector<DeviceFile> files);
    // None: the meter has not been listed yet.
    List get(const std::string& serial) const;
    // Takes the first file of that meter path out of the meter's list, when it is listed.
    void remove(const std::string& serial, const std::string& path);

private:
    mutable std::mutex mutex_;
    std::map<std::string, List> lists_;
};

}  // namespace orva
