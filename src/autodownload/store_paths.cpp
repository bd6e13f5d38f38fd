#include "autodownload/store_paths.hpp"

#include <cstdio>


namespace orva {

bool safeStoreComponent(std::string_view component) {
    if (component.empty() || component == "." || component == "..") return false;
    for (const char c : component) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

std::string storedFileName(const DeviceFile& file) {
    const std::string& name = file.name();
    const auto first = name.find('.');
    const std::string stem = name.substr(0, first);
    std::string extension;
    if (first != std::string::npos) {
        const auto second = name.find('.', first + 1);
        extension = name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    const auto& d = file.creationDate();
    char stamp[48];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d_%02d-%02d-%02d", d.year, d.month, d.day, d.hour, d.minute,
                  d.second);
    return stem + "_" + stamp + "." + extension;
}

bool insideStore(const std::filesystem::path& storeFolder, const std::filesystem::path& path) {
    const auto base = storeFolder.lexically_normal();
    const auto relative = path.lexically_normal().lexically_relative(base);
    if (relative.empty() || relative == ".") return false;
    const auto first = *relative.begin();
    return first != ".." && !relative.is_absolute();
}

std::optional<std::filesystem::path> storeFolderFor(const std::filesystem::path& storeFolder,
                                                    std::string_view serial, std::string_view meterFolder) {
    if (!safeStoreComponent(serial)) return std::nullopt;
    std::filesystem::path folder = storeFolder / std::string(serial);
    std::string_view rest = meterFolder;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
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
