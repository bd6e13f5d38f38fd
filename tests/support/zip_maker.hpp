#pragma once
// ZIP archives made to order for tests (over libzip): files, folders and the entry types an
// archive may claim, stored uncompressed so a test can find and damage an entry's bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <string>
#include <vector>

#include "support/files.hpp"

namespace orva::test {

struct ZipEntry {
    enum class Kind { file, folder, link, fifo };
    std::string name;
    std::string content;
    Kind kind = Kind::file;
};

// The bytes of a ZIP archive holding `entries`.
inline std::string makeZip(const std::vector<ZipEntry>& entries) {
    TempDir dir("orva-zip");
    const auto path = dir / "made.zip";
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    EXPECT_NE(archive, nullptr);
    for (const auto& entry : entries) {
        zip_int64_t index = 0;
        if (entry.kind == ZipEntry::Kind::folder) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
        mode_t mode = 0;
        if (entry.kind == ZipEntry::Kind::link) mode = S_IFLNK | 0777;
        if (entry.kind == ZipEntry::Kind::fifo) mode = S_IFIFO | 0644;
        if (entry.kind == ZipEntry::Kind::file) mode = S_IFREG | 0644;
        if (entry.kind == ZipEntry::Kind::folder) mode = S_IFDIR | 0755;
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(mode) << 16);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return readAll(path);
}

// The same archive with one byte of `inside` (a stored entry's content) changed.
inline std::string damaged(std::string archive, const std::string& inside) {
    const auto at = archive.find(inside);
    EXPECT_NE(at, std::string::npos);
    archive[at] = static_cast<char>(archive[at] ^ 0x20);
    return archive;
}

}  // namespace orva::test
