/*
 * Unpacks a whole archive held in memory into plain structs, so that a test can compare names,
 * contents and header fields without calling libzip itself. One call opens the bytes as a libzip
 * source, walks the entries in index order and returns the result by value, with libzip's failures
 * as text. Two small helpers decode little-endian numbers straight from raw bytes.
 */
#pragma once
// Reads an archive the way an independent unpacker does (libzip, with its consistency checks).

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orva::test {

struct ZipItem {
    std::string name;
    std::string data;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint8_t opsys = 0;
    std::uint32_t attributes = 0;
};

struct ZipRead {
    // True once libzip accepts the archive; an entry that fails later leaves it true and shows in
    // `error` alone.
    bool opened = false;
    std::string error;
    std::vector<ZipItem> items;
};

// `checked`: libzip's consistency checks, which also refuse two entries of one name.
inline ZipRead readZip(const std::string& archive, bool checked = true) {
    ZipRead out;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the bytes with the caller, so `archive` must live until the zip is closed.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* zip = source ? zip_open_from_source(source, (checked ? ZIP_CHECKCONS : 0) | ZIP_RDONLY, &error) : nullptr;
    if (!zip) {
        out.error = zip_error_strerror(&error);
        // Opening takes over the source on success; after a failure it is still ours to free.
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return out;
    }
    out.opened = true;
    const zip_int64_t n = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        ZipItem item;
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        item.name = st.name;
        item.crc = st.crc;
        item.method = st.comp_method;
        zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(i), 0, &item.opsys, &item.attributes);
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        if (!file) {
            out.error = zip_strerror(zip);
            break;
        }
        char buffer[65536];
        for (;;) {
            const zip_int64_t got = zip_fread(file, buffer, sizeof buffer);
            if (got < 0) {
                out.error = zip_file_strerror(file);
                break;
            }
            if (got == 0) break;
            item.data.append(buffer, static_cast<std::size_t>(got));
        }
        zip_fclose(file);
        out.items.push_back(std::move(item));
    }
    zip_close(zip);
    zip_error_fini(&error);
    return out;
}

inline std::uint32_t le32(const std::string& bytes, std::size_t at) {
    // The top byte is made unsigned before its shift, since 0x80 << 24 does not fit an int. Bytes
    // 01 02 00 00 give 0x0201; `at + 3` must lie inside the string.
    return static_cast<std::uint8_t>(bytes[at]) | (static_cast<std::uint8_t>(bytes[at + 1]) << 8) |
           (static_cast<std::uint8_t>(bytes[at + 2]) << 16) |
           (static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24);
}
inline std::uint16_t le16(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

}  // namespace orva::test
