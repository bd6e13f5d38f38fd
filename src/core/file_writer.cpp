/*
 * Replaces files through a temporary neighbour, reads and opens files and folders, and clears away
 * leftover temporary files. writeFileAtomically makes the names that isTemporaryOf recognises for
 * removeInterruptedSaves, so the two patterns must change together. System call failures go
 * through fail, which reads errno; clean-up calls that could overwrite it are therefore placed
 * between a save and a restore.
 */
#include "core/file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace orva {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// mkstemp's six characters.
bool isTemporarySuffix(std::string_view text) {
    if (text.size() != 6) return false;
    for (char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

bool isTemporaryOf(const std::string& entry, const std::string& name) {
    for (const std::string& prefix : {"." + name + ".", name + "."}) {
        // For the name "password", ".password.a1B2c3" matches: a prefix of 10 characters plus 6.
        // "password.json" does not, because only 4 characters follow its prefix.
        if (entry.size() == prefix.size() + 6 && entry.compare(0, prefix.size(), prefix) == 0 &&
            isTemporarySuffix(std::string_view(entry).substr(prefix.size())))
            return true;
    }
    return false;
}

}  // namespace

LinkRefused::LinkRefused(const std::filesystem::path& path)
    : std::runtime_error(path.string() + " is a link; it is not followed") {}

void writeFileAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // The temporary file must be in the target's folder, because rename cannot move a file to
    // another file system. mkostemp replaces the six X characters in place, so pattern then holds
    // the real name.
    std::string pattern = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail("cannot create a temporary file beside " + path.string());
    // mkostemp creates the file with mode 0600. fchmod sets the wanted mode exactly, without the
    // umask, and before any content is written.
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t written = 0;
    while (ok && written < content.size()) {
        // write may take only part of the data: if 4096 of 10000 bytes go out, the next round
        // starts at offset 4096 with 5904 left. An interrupted call is simply repeated.
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) written += static_cast<std::size_t>(n);
    }
    // The content has to be on disk before the rename; otherwise a power cut could leave the new
    // name on an incomplete file.
    ok = ok && ::fsync(fd) == 0;
    // Holds the cause of a failed write or flush, since close and unlink can change errno.
    const int savedErrno = errno;
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        ::unlink(pattern.c_str());
        errno = savedErrno;
        fail("cannot write " + path.string());
    }
    // A link in place of the file is replaced by the file, never written through.
    if (::rename(pattern.c_str(), path.c_str()) != 0) {
        const int renameErrno = errno;
        ::unlink(pattern.c_str());
        errno = renameErrno;
        fail("cannot replace " + path.string());
    }
    // The rename itself reaches the disk only with the folder's entry.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place here, so a folder that cannot be opened is not reported as
    // a failed save.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file sets only the fail bit of text, which is not looked at, so it gives "" and not
    // nullopt.
    if (in.bad()) return std::nullopt;
    return text.str();
}

std::string readFileNoFollow(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO until a writer appears; the regular-file
    // check below then rejects it. O_NOFOLLOW covers only the last part of the path, so links
    // among the parent folders are still followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ELOOP) throw LinkRefused(path);
        fail("cannot open " + path.string());
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int savedErrno = errno;
        ::close(fd);
        errno = savedErrno;
        fail("cannot read " + path.string());
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        // No call has failed here, so errno means nothing and the code is given directly.
        throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a regular file");
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int savedErrno = errno;
            ::close(fd);
            errno = savedErrno;
            fail("cannot read " + path.string());
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

int openForAppendNoFollow(const std::filesystem::path& path, mode_t mode) {
    // The mode counts only when the file is created, and the umask is taken off it; an existing
    // file keeps its own. With O_APPEND each write goes to the current end of the file. The caller
    // owns the descriptor and closes it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == ELOOP) throw LinkRefused(path);
        fail("cannot open " + path.string());
    }
    return fd;
}

int openFolderNoFollow(const std::filesystem::path& path) {
    std::error_code ec;
    // Looked at first: a link to a folder that is not there would otherwise be refused only as
    // a folder that cannot be made.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) throw LinkRefused(path);
    std::filesystem::create_directories(path, ec);
    if (ec) throw std::system_error(ec, "cannot create " + path.string());
    // O_NOFOLLOW repeats the link check, because a link could take the folder's place after the
    // first look. The caller closes the descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) throw LinkRefused(path);
        fail("cannot open " + path.string());
    }
    return fd;
}

std::vector<std::filesystem::path> removeInterruptedSaves(const std::filesystem::path& folder,
                                                          std::span<const std::string> names) {
    std::vector<std::filesystem::path> removed;
    std::error_code ec;
    // Errors go into ec instead of being thrown: a missing folder gives an empty result, and an
    // error midway ends the scan with what was removed so far.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string entry = it->path().filename().string();
        for (const auto& name : names) {
            if (!isTemporaryOf(entry, name)) continue;
            // A link of that name goes, not what it points at; a folder is not ours.
            std::error_code statError;
            const auto status = std::filesystem::symlink_status(it->path(), statError);
            // Leaves the loop over the names, not the scan: this entry is skipped and the next one
            // is looked at.
            if (statError || std::filesystem::is_directory(status)) break;
            // An entry that cannot be deleted is left out of the result, and the scan goes on.
            if (::unlink(it->path().c_str()) == 0) removed.push_back(it->path());
            break;
        }
    }
    return removed;
}

}  // namespace orva
