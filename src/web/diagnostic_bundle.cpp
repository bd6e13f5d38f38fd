/*
 * Gathers a database copy, the meters' setup files and a system report into the logs folder, then
 * packs that folder into a dated zip and answers with it as a download. The build method runs
 * these steps in this order under one lock, since the archive takes whatever the folder holds by
 * then. A failed database copy or meter download is logged and the bundle goes on without it,
 * whereas an error while writing the report or the archive leaves build as an exception. Working
 * files are written under temporary names and renamed when complete.
 */
#include "web/diagnostic_bundle.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/file_writer.hpp"
#include "core/logger.hpp"
#include "files/buffered_zipper.hpp"
#include "serving/content_disposition.hpp"

namespace orva {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchivePrefix = "OrvaLINK_logs_";
constexpr std::size_t kReadPiece = 1 << 20;

[[noreturn]] void throwErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void writeAllTo(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes, so the loop goes on from what was accepted; an
        // interrupted call is simply repeated.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("writing the archive");
        }
        done += static_cast<std::size_t>(n);
    }
}

// The regular files below `folder`, top-down: a folder's own files first, then its subfolders,
// each in the order the file system lists them.
void collectFiles(const fs::path& folder, const fs::path& relative, std::vector<fs::path>& out) {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(folder)) {
        // The entry's own status, not its target's: a symbolic link counts as neither file nor
        // folder and is left out, so the walk cannot leave the folder or run in circles.
        const auto status = entry.symlink_status();
        if (fs::is_regular_file(status)) {
            out.push_back(relative / entry.path().filename());
        } else if (fs::is_directory(status)) {
            folders.push_back(entry.path().filename());
        }
    }
    for (const auto& sub : folders) collectFiles(folder / sub, relative / sub, out);
}

// Whole seconds only; the nanoseconds of the file's time are dropped.
std::chrono::system_clock::time_point modificationTime(const struct stat& info) {
    return std::chrono::system_clock::time_point(std::chrono::seconds(info.st_mtim.tv_sec));
}

}  // namespace

// The date is local time as two-digit year, month and day: 5 March of a year ending in 24 gives
// "OrvaLINK_logs_240305.zip". Bundles of the same day therefore share a name.
std::string bundleArchiveName(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char date[16];
    std::strftime(date, sizeof date, "%y%m%d", &local);
    return std::string(kArchivePrefix) + date + ".zip";
}

// Allows ASCII letters, digits, "_" and "-", so no slash or dot can steer a path elsewhere. Empty
// text passes; callers that need content must test for it themselves.
bool isSafeNamePart(const std::string& text) {
    for (unsigned char c : text) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

DiagnosticBundle::DiagnosticBundle(BundleEnvironment environment) : environment_(std::move(environment)) {
    if (!environment_.clock) environment_.clock = [] { return std::chrono::system_clock::now(); };
}

WebAnswer DiagnosticBundle::build() {
    std::shared_ptr<OpenFile> archive;
    std::string name;
    {
        // Two bundles at once would rewrite each other's working files and archive.
        std::lock_guard lock(building_);
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(environment_.logsDir, ec))) {
            // Neither written into nor packed, whoever made it: the bundle follows no link.
            logger().error("The logs folder " + environment_.logsDir.string() + " is a link; no bundle is made");
            return textAnswer(500, "ZIP file creation failed");
        }
        // Creates the logs folder too when it is missing, which the steps below rely on for their
        // files.
        fs::create_directories(environment_.logsDir / "device_setups");
        copyDatabase();
        saveSetups();
        writeReport();
        name = bundleArchiveName(environment_.clock());
        // Earlier archives go before the new one is written, including one of the same day. If
        // writing then fails, no archive is left in the data folder.
        for (const auto& entry : fs::directory_iterator(environment_.dataDir)) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with(kArchivePrefix) && file.ends_with(".zip")) fs::remove(entry.path());
        }
        archive = writeArchive(environment_.dataDir / name);
    }
    // Checked after the lock is released; the answer needs just the open descriptor, which stays
    // readable even if a later build removes the file's name.
    if (!archive) return textAnswer(500, "ZIP file creation failed");
    WebAnswer answer;
    answer.sendAfter = environment_.answerPause;
    answer.contentType = "application/zip";
    answer.headers.emplace_back("Content-Disposition", contentDisposition(name));
    answer.openFile = std::move(archive);
    return answer;
}

void DiagnosticBundle::copyDatabase() const {
    const fs::path source = environment_.dataDir / "database.db";
    std::error_code ec;
    if (!fs::exists(source, ec)) return;
    const fs::path target = environment_.logsDir / "database.db";
    // In the same folder as the target, so the final rename replaces the old copy in one step and
    // a half-written database never bears the real name.
    const fs::path temp = environment_.logsDir / ".database.db.copy";
    try {
        // A leftover from an interrupted run would otherwise be opened as the backup's
        // destination.
        fs::remove(temp, ec);
        {
            // A consistent copy while the downloader may be writing, unlike a byte copy.
            SQLite::Database from(source.string(), SQLite::OPEN_READONLY | SQLite::OPEN_NOFOLLOW);
            from.setBusyTimeout(1000);
            SQLite::Database to(temp.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            SQLite::Backup backup(to, from);
            // A writer holding the database makes a step busy: the copy starts again until it
            // gets through whole, for a bounded time.
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                // -1 asks for all remaining pages in one step. The deadline is tested only after a
                // step that did not finish, so the total can run somewhat past ten seconds.
                const int result = backup.executeStep(-1);
                if (result == SQLITE_DONE) break;
                if (std::chrono::steady_clock::now() > giveUp) throw std::runtime_error("the database stays busy");
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        // Both databases are closed by now, so nothing writes to the copy after its mode and times
        // are set.
        struct stat info {};
        if (::stat(source.c_str(), &info) != 0) throwErrno("reading the database's mode");
        if (::chmod(temp.c_str(), info.st_mode & 07777) != 0) throwErrno("setting the copy's mode");
        // Keeps the source's modification time, which writeArchive later uses as the time of the
        // zip entry.
        const timespec times[2] = {info.st_atim, info.st_mtim};
        if (::utimensat(AT_FDCWD, temp.c_str(), times, 0) != 0) throwErrno("setting the copy's time");
        fs::rename(temp, target);
    } catch (const std::exception& e) {
        // Only the temporary file is removed; a copy from an earlier bundle stays in place and is
        // packed.
        fs::remove(temp, ec);
        logger().error("Error copying database file: " + std::string(e.what()));
    }
}

void DiagnosticBundle::saveSetups() const {
    const auto meters = environment_.meters ? environment_.meters() : std::vector<MeterSetupSource>{};
    for (const auto& meter : meters) {
        // Inside the loop, so one meter's failure is logged and the next one is still tried.
        try {
            // Both parts go into a file name. The serial is also tested for emptiness, since
            // isSafeNamePart accepts that; an empty type is allowed.
            if (!isSafeNamePart(meter.type) || !isSafeNamePart(meter.serial) || meter.serial.empty()) {
                throw std::runtime_error("the type or serial is not fit for a file name");
            }
            const auto setup = meter.downloadSetup();
            if (!setup) throw std::runtime_error("Download setup fail");
            // No value means the download failed, but an empty setup is no error: it just yields
            // no file.
            if (setup->empty()) continue;
            const std::string file = meter.type + "_" + meter.serial + "_setup.kxt";
            writeFileAtomically(environment_.logsDir / "device_setups" / file,
                                std::string_view(reinterpret_cast<const char*>(setup->data()), setup->size()));
            logger().info("Saved setup file for device " + meter.serial);
        } catch (const std::exception& e) {
            logger().error("Error downloading setup for device " + meter.serial + ": " + e.what());
        }
    }
}

void DiagnosticBundle::writeReport() const {
    const std::string report = environment_.systemReport ? environment_.systemReport() : std::string();
    // Written even when no report source is set, so the file then exists but is empty.
    writeFileAtomically(environment_.logsDir / "system_info.txt", report);
}

std::shared_ptr<OpenFile> DiagnosticBundle::writeArchive(const fs::path& archive) const {
    std::vector<fs::path> files;
    collectFiles(environment_.logsDir, {}, files);

    const fs::path temp = archive.parent_path() / ("." + archive.filename().string() + ".part");
    // Opened for reading as well, because this same descriptor is handed on to serve the download.
    // O_TRUNC clears a leftover part file and O_NOFOLLOW refuses a link in its place.
    const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) throwErrno("creating the archive");
    auto open = std::make_shared<OpenFile>(fd, 0);
    std::error_code ec;
    try {
        // A shared cell read by the zipper's clock. Setting it before each newEntry stamps the
        // entry with its file's modification time instead of the present.
        auto entryTime = std::make_shared<std::chrono::system_clock::time_point>();
        ZipOptions options;
        options.tempDir = archive.parent_path();
        options.clock = [entryTime] { return *entryTime; };
        BufferedZipper zipper(options);
        const BufferedZipper::Sink sink = [fd](std::string piece) {
            writeAllTo(fd, piece);
            return true;
        };
        std::vector<std::uint8_t> buffer(kReadPiece);
        for (const auto& relative : files) {
            const int in = ::open((environment_.logsDir / relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
            if (in < 0) {
                // Log files may be rotated away between the walk and this open; any other error
                // gives up the archive.
                if (errno == ENOENT) continue;  // gone since the walk
                throwErrno("opening " + relative.string());
            }
            OpenFile input(in, 0);
            struct stat info {};
            if (::fstat(in, &info) != 0) throwErrno("reading " + relative.string());
            *entryTime = modificationTime(info);
            auto entry = zipper.newEntry(relative.generic_string());
            // A log still being written is packed up to the length it had when its entry began.
            std::uint64_t left = static_cast<std::uint64_t>(info.st_size);
            while (left > 0) {
                // Never asks for more than is left: a 2.5 MiB file takes reads of at most 1 MiB, 1
                // MiB and 0.5 MiB, even if it grows meanwhile.
                const ssize_t n = ::read(in, buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throwErrno("reading " + relative.string());
                }
                // The file was cut shorter after its size was taken; the entry ends with what
                // could be read.
                if (n == 0) break;
                entry->write(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
                left -= static_cast<std::uint64_t>(n);
            }
            zipper.add(*entry, sink);
        }
        zipper.close(sink);
        // Flushed to disk before the rename, so the final name does not appear ahead of the
        // contents.
        if (::fsync(fd) != 0) throwErrno("writing the archive");
        fs::rename(temp, archive);
    } catch (...) {
        fs::remove(temp, ec);
        throw;
    }
    struct stat info {};
    // Writing left the offset at the end; without the rewind, a reader using the descriptor's
    // position would get nothing.
    if (::fstat(fd, &info) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return nullptr;
    // Ownership moves from the first OpenFile, made with size 0, to a new one that knows the final
    // size. In between, the descriptor must be closed by hand.
    const int sent = open->release();
    if (!fs::exists(archive, ec)) {
        ::close(sent);
        return nullptr;
    }
    return std::make_shared<OpenFile>(sent, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace orva
