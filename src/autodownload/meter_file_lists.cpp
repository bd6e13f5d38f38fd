/*
 * Keeps the last listing of each meter as a shared, constant vector. Changes put a new vector in
 * its place under the mutex, so a list obtained through get stays as it was.
 */
#include "autodownload/meter_file_lists.hpp"

#include <algorithm>

namespace orva {

void MeterFileLists::set(const std::string& serial, std::vector<DeviceFile> files) {
    auto list = std::make_shared<const std::vector<DeviceFile>>(std::move(files));
    std::lock_guard lock(mutex_);
    lists_[serial] = std::move(list);
}

MeterFileLists::List MeterFileLists::get(const std::string& serial) const {
    std::lock_guard lock(mutex_);
    const auto it = lists_.find(serial);
    // Null means never listed, unlike an empty list.
    return it == lists_.end() ? nullptr : it->second;
}

void MeterFileLists::remove(const std::string& serial, const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto it = lists_.find(serial);
    if (it == lists_.end()) return;
    // Readers may still hold the old vector, so a copy is changed.
    auto copy = *it->second;
    const auto entry =
        std::find_if(copy.begin(), copy.end(), [&](const DeviceFile& f) { return f.pathText() == path; });
    if (entry == copy.end()) return;
    copy.erase(entry);
    it->second = std::make_shared<const std::vector<DeviceFile>>(std::move(copy));
}

}  // namespace orva
