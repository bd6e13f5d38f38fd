/*
 * Turns a meter's serial, folders and file names into places in the store, and checks existing
 * rows against the same rule. storedFileName makes the last component, safeStoreComponent vets the
 * parts, and isOwnCopy rebuilds the expected tail of a path from the row to compare it with
 * afdPath. The work is done on text alone: the disk is not consulted, so links are not resolved.
 */
#include "autodownload/store_paths.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "files/file_date.hpp"

namespace orva {

bool safeStoreComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    for (const char c : component) {
        // char may be signed; without the cast, bytes from 0x80 up, as in UTF-8 names, would be
        // negative and refused as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

std::string storedFileName(const DeviceFile& file) { return storedFileName(file.name(), file.creationDate()); }

// Example: "log.a.csv" made on 2024-03-05 at 07:08:09 becomes "log_2024-03-05_07-08-09.a"; the
// text after the second "." is dropped. A name without "." still gets the final ".", with nothing
// after it.
std::string storedFileName(std::string_view name, const FileDateTime& d) {
    const auto first = name.find('.');
    const std::string stem(name.substr(0, first));
    std::string extension;
    if (first != std::string_view::npos) {
        const auto second = name.find('.', first + 1);
        extension =
            name.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
    }
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    return stem + "_" + stamp + "." + extension;
}

bool isOwnCopy(const File& row) {
    FileDateTime created;
    try {
        created = parseFileDateTime(row.date_created);
    } catch (const std::invalid_argument&) {
        return false;
    }
    std::vector<std::string> expected{row.device_serial};
    std::string_view rest = row.onDevicePath;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    for (;;) {
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) break;
        expected.emplace_back(rest.substr(0, slash));
        rest.remove_prefix(slash + 1);
    }
    expected.push_back(storedFileName(rest, created));
    // A row with an unsafe part owns no copy, even if afdPath repeats that part exactly.
    for (const auto& component : expected) {
        if (!safeStoreComponent(component)) return false;
    }
    const auto path = std::filesystem::path(row.afdPath).lexically_normal();
    if (!path.is_absolute()) return false;
    std::vector<std::string> components;
    for (const auto& part : path.relative_path()) components.push_back(part.string());
    // Needed before std::equal, which reads as many components as are expected without checking
    // the other range's end.
    if (components.size() < expected.size()) return false;
    // Compared from the end, so the store folder in front is free: serial S1 and "/DIR/x.csv"
    // match "/any/store/S1/DIR/" plus the stored name.
    return std::equal(expected.rbegin(), expected.rend(), components.rbegin());
}

bool insideStore(const std::filesystem::path& storeFolder, const std::filesystem::path& path) {
    const auto base = storeFolder.lexically_normal();
    // Below "/store", "/store/S1/f" gives "S1/f", while "/other/f" gives "../other/f" and is
    // refused. The result is empty when one path is absolute and the other is not.
    const auto relative = path.lexically_normal().lexically_relative(base);
    if (relative.empty() || relative == ".") return false;
    const auto first = *relative.begin();
    return first != ".." && !relative.is_absolute();
}

std::optional<std::filesystem::path> storeFolderFor(const std::filesystem::path& storeFolder, std::string_view serial,
                                                    std::string_view meterFolder) {
    if (!safeStoreComponent(serial)) return std::nullopt;
    std::filesystem::path folder = storeFolder / std::string(serial);
    std::string_view rest = meterFolder;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // "/" leaves nothing to add and gives the serial's own folder. A doubled "/" makes an empty
    // piece, which is refused.
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        if (!safeStoreComponent(piece)) return std::nullopt;
        folder /= std::string(piece);
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
        if (rest.empty()) return std::nullopt;  // a trailing "/" names no folder
    }
    if (!insideStore(storeFolder, folder)) return std::nullopt;
    return folder;
}

}  // namespace orva
