/*
 * Checks and unpacks ZIP packages with one walk over the entries: given a target it writes them,
 * without one it reads each file entry to its end so that damage shows. Entry names are reduced to
 * relative paths before use, and entries marked as links or special files are refused. The test
 * for reserved top-level names works on names and kinds alone, without reading contents. The route
 * through the external unzip program runs the same check first and looks through the unpacked tree
 * afterwards. Failures of libzip and of file calls are reported as UnpackError.
 */
#include "remote/zip_unpacker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/command_runner.hpp"
#include "core/unique_fd.hpp"

namespace orva {
namespace {

constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr auto kUnzipTimeLimit = std::chrono::minutes(10);

struct ArchiveCloser {
    // zip_discard closes the archive without writing anything back and returns no result, which
    // suits a deleter.
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

Archive openArchive(const std::filesystem::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        // The text is copied because zip_error_fini releases what the error holds. With no archive
        // opened, the code is the sole source of the reason.
        const std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw UnpackError("The update package is no readable ZIP archive: " + text);
    }
    return Archive(archive);
}

enum class EntryKind { file, folder };

EntryKind kindOf(zip_t* archive, zip_uint64_t index, const std::string& name) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX) {
        // For entries made on Unix the upper 16 bits hold the file mode: 0x81A40000 gives 0100644,
        // whose type bits 0100000 mean a regular file.
        const mode_t type = (attributes >> 16) & S_IFMT;
        if (type == S_IFLNK) throw UnpackError("The update package holds a link: " + name);
        if (type == S_IFDIR) return EntryKind::folder;
        // Type 0 means that no file type was recorded; the name's ending then decides below, as it
        // does for entries from other systems.
        if (type != 0 && type != S_IFREG)
            throw UnpackError("The update package holds an entry that is neither file nor folder: " + name);
    }
    return !name.empty() && name.back() == '/' ? EntryKind::folder : EntryKind::file;
}

// write may take fewer bytes than asked, so the rest is offered again: if 100000 of 262144 bytes
// are taken, the next round starts 100000 further on with 162144 left.
void writeAll(int fd, const char* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw UnpackError("Cannot write " + path.string() + ": " + std::strerror(errno));
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

// Reads the entry to its end, where libzip compares the CRC-32; `out` < 0 reads without writing.
void copyEntry(zip_t* archive, zip_uint64_t index, const std::string& name, int out, const std::filesystem::path& path,
               std::vector<char>& buffer) {
    Entry entry(zip_fopen_index(archive, index, 0));
    if (!entry) throw UnpackError("Cannot read " + name + " of the update package: " + zip_strerror(archive));
    for (;;) {
        const zip_int64_t got = zip_fread(entry.get(), buffer.data(), buffer.size());
        if (got < 0)
            throw UnpackError("Damaged entry " + name + " in the update package: " + zip_file_strerror(entry.get()));
        if (got == 0) break;
        if (out >= 0) writeAll(out, buffer.data(), static_cast<std::size_t>(got), path);
    }
}

// A null `target` means reading without writing. An error ends the walk at once, and entries
// already written stay in the target.
void walkArchive(const std::filesystem::path& archivePath, const std::filesystem::path* target) {
    Archive archive = openArchive(archivePath);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<char> buffer(kReadBuffer);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(archive.get(), index, 0);
        if (rawName == nullptr) throw UnpackError("Unreadable entry name in the update package");
        const std::string name = rawName;
        // Done before the branch on `target`, so that a mere check refuses links and special files
        // too.
        const EntryKind kind = kindOf(archive.get(), index, name);
        const std::filesystem::path relative = safeEntryPath(name);
        // Names such as "/" or ".." leave an empty path and have no place in the target; a file
        // entry of that sort is still read for damage.
        if (target == nullptr || relative.empty()) {
            if (kind == EntryKind::file) copyEntry(archive.get(), index, name, -1, {}, buffer);
            continue;
        }
        const std::filesystem::path destination = *target / relative;
        std::error_code ec;
        if (kind == EntryKind::folder) {
            std::filesystem::create_directories(destination, ec);
            if (ec) throw UnpackError("Cannot create " + destination.string() + ": " + ec.message());
            continue;
        }
        // An archive need not list a folder before the files in it, so the parents are created
        // here as well.
        std::filesystem::create_directories(destination.parent_path(), ec);
        if (ec) throw UnpackError("Cannot create " + destination.parent_path().string() + ": " + ec.message());
        // With O_TRUNC a second entry of the same name replaces the first one's contents.
        UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (out.get() < 0) throw UnpackError("Cannot create " + destination.string() + ": " + std::strerror(errno));
        copyEntry(archive.get(), index, name, out.get(), destination, buffer);
        // Some file systems report a failed write at close, so its result is checked. release()
        // gives up ownership first, so the descriptor is not closed a second time.
        if (::close(out.release()) != 0)
            throw UnpackError("Cannot write " + destination.string() + ": " + std::strerror(errno));
    }
}

// tolower is undefined for negative values other than EOF, which a plain char above 127 can be,
// hence the casts.
bool sameLetters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Needed after unzip, which writes the tree by itself. The iterator does not descend into linked
// folders, and symlink_status reports a link as a link.
void refuseLinksBelow(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (ec) break;
        if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status))
            throw UnpackError("The update package unpacked to something neither file nor folder: " +
                              it->path().string());
    }
    // A failed step also ends the loop, so this test is what tells a complete look from one broken
    // off.
    if (ec) throw UnpackError("Cannot look through " + folder.string() + ": " + ec.message());
}

bool isDriveLetter(std::string_view part) {
    return part.size() == 2 && part[1] == ':' &&
           ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

// Splits at both kinds of slash and drops empty, "." and ".." parts and a leading drive letter.
// The name "C:\a\..\b/c" becomes "a/b/c": a ".." is left out, not resolved against the part before
// it. "/etc/x" becomes "etc/x", so the result is relative, and it may be empty.
std::filesystem::path safeEntryPath(std::string_view entryName) {
    std::filesystem::path relative;
    std::size_t start = 0;
    bool first = true;
    // For "a/" the last round starts at the very end and yields an empty part, which is dropped;
    // `end + 1` then passes the size and ends the loop.
    while (start <= entryName.size()) {
        std::size_t end = entryName.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = entryName.size();
        const std::string_view part = entryName.substr(start, end - start);
        const bool drive = first && isDriveLetter(part);
        first = false;
        if (!part.empty() && part != "." && part != ".." && !drive) relative /= std::string(part);
        start = end + 1;
    }
    return relative;
}

void ZipUnpacker::unpack(const std::filesystem::path& archive, const std::filesystem::path& target) {
    walkArchive(archive, &target);
}

void ZipUnpacker::check(const std::filesystem::path& archive) { walkArchive(archive, nullptr); }

// Refuses a listed name at the top that is a folder or has something below it, ignoring case. With
// "version" listed, "Version/" and "version/x" are refused, while the file "version" and
// "docs/version" pass.
void ZipUnpacker::requireFilesAtTop(const std::filesystem::path& archivePath, std::span<const std::string_view> names) {
    Archive archive = openArchive(archivePath);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(archive.get(), index, 0);
        if (rawName == nullptr) throw UnpackError("Unreadable entry name in the update package");
        const std::filesystem::path relative = safeEntryPath(rawName);
        // Must come before begin() is dereferenced, since an empty path has no first part.
        if (relative.empty()) continue;
        const std::string top = relative.begin()->string();
        const auto named =
            std::find_if(names.begin(), names.end(), [&](std::string_view n) { return sameLetters(top, n); });
        if (named == names.end()) continue;
        const bool below = std::next(relative.begin()) != relative.end();
        if (below || kindOf(archive.get(), index, rawName) != EntryKind::file)
            throw UnpackError("The update package holds \"" + std::string(*named) +
                              "\" as something other than a file: " + rawName);
    }
}

void ZipUnpacker::unpackWithUnzip(const std::filesystem::path& archive, const std::filesystem::path& target,
                                  CommandRunner& runner) {
    // Damage, links and special files are refused here before unzip writes anything.
    check(archive);
    CommandResult result;
    try {
        // -o overwrites without asking; otherwise unzip would put a question for each file that
        // already exists.
        result =
            runner.run({"unzip", "-o", archive.string(), "-d", target.string()}, CommandOptions{{}, kUnzipTimeLimit});
    } catch (const std::exception& e) {
        throw UnpackError(std::string("Cannot run unzip: ") + e.what());
    }
    // 1 is unzip's "warnings only", such as a dropped "../" part; the entries are all there.
    if (result.exitCode != 0 && result.exitCode != 1) {
        std::string reason = result.timedOut ? "it ran out of time" : "status " + std::to_string(result.exitCode);
        if (!result.errorOutput.empty()) reason += ": " + result.errorOutput;
        throw UnpackError("unzip failed on the update package with " + reason);
    }
    refuseLinksBelow(target);
}

}  // namespace orva
