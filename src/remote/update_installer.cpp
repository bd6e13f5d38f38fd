/*
 * Takes an unpacked update from its checks to the takeover by the updater program. An installation
 * claims a flag, fetches the manifest, compares versions and hashes the updater, then passes the
 * file identity taken at hashing to the step that starts the program with raised rights. The
 * resulting program handle goes to a timer thread, which after the exit delay either asks the
 * service to exit or, on a failed start, releases the flag for another attempt. The flag therefore
 * stays set when an installation returns normally.
 */
#include "remote/update_installer.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/command_runner.hpp"
#include "core/finish_program_manager.hpp"
#include "core/helpers.hpp"
#include "core/stoppable_sleep.hpp"
#include "core/unique_fd.hpp"
#include "platform/elevated_start.hpp"
#include "remote/update_folder.hpp"
#include "remote/update_version.hpp"

namespace orva {
namespace {

namespace fs = std::filesystem;

// Lets unique_ptr free the context on each way out of sha256Hex, including the throw after a
// failed read.
struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// The SHA-256 of what remains to be read from `fd`, as 64 lower-case hexadecimal digits.
std::string sha256Hex(int fd, const fs::path& path) {
    std::unique_ptr<EVP_MD_CTX, DigestDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot compute a SHA-256 digest");
    // Hashing in 64 KiB pieces keeps the memory use the same for an updater of whatever size.
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "Cannot read " + path.string());
        if (got == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    // The high half of each byte comes first, so 0x3f becomes "3f" and the 32 digest bytes become
    // 64 digits.
    for (unsigned int i = 0; i < length; ++i) {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0f];
    }
    return text;
}

// Device and inode tell whether it is the same file; size and modification time, down to the
// nanosecond, tell whether it was rewritten in place since.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Makes a readable list for the log: the arguments /a and b become ['/a', 'b']. Quotes inside an
// argument are not escaped, so the text is no command line to run.
std::string listText(const std::vector<std::string>& cmd) {
    std::string text = "[";
    for (std::size_t i = 0; i < cmd.size(); ++i) text += (i ? ", '" : "'") + cmd[i] + "'";
    return text + "]";
}

}  // namespace

UpdateInstallerOptions serviceInstallerOptions() {
    UpdateInstallerOptions options;
    options.finish = &finishProgramManager();
    options.runner = &defaultCommandRunner();
    options.administrator = ::geteuid() == 0;
    const char* path = std::getenv("PATH");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    options.searchPath = path != nullptr ? path : "/usr/bin:/bin";
    options.runningBundle = getExecutedPath();
    options.destination = executablePath().parent_path();
    return options;
}

std::string UpdateInstaller::get_updater_name(const OperatingSystem& os) {
    if (os.is(OsKind::Windows)) return "updater.exe";
    if (os.is(OsKind::Linux)) return "updater";
    throw std::runtime_error("Unsupported OS");
}

// log_ is chosen from options_, which works because options_ is declared before it in the class;
// members are initialised in declaration order, whatever the order written here.
UpdateInstaller::UpdateInstaller(UpdateSetup setup, UpdateInstallerOptions options)
    : setup_(std::move(setup)), options_(std::move(options)), log_(options_.log ? *options_.log : logger()) {
    if (!options_.finish) options_.finish = &finishProgramManager();
    if (!options_.runner) options_.runner = &defaultCommandRunner();
    // macOS has to be decided before get_updater_name is asked, since that throws for it. There
    // the updater comes from the running bundle, elsewhere from the update folder.
    updaterPath_ = setup_.platform.os.is(OsKind::Darwin) ? options_.runningBundle / "Contents" / "MacOS" / "updater"
                                                         : setup_.folder / get_updater_name(setup_.platform.os);
    log_.info(LogType::general, "updater Path :", updaterPath_);
    try {
        UpdateFolder(setup_.folder).create();
        log_.info(LogType::general, "Update action create path:", setup_.folder);
    } catch (const std::exception& e) {
        log_.error("Error creating the update folder", setup_.folder, e);
    }
}

// exitTimer_ is the last member and so the first destroyed: its thread is stopped and joined while
// options_, log_ and underWay_, which it uses, still exist. A member added after it would be gone
// before the join.
UpdateInstaller::~UpdateInstaller() = default;

void UpdateInstaller::install() {
    const bool folderThere = UpdateFolder(setup_.folder).exists();
    log_.info(LogType::general, setup_.source.baseUrl, folderThere);
    // exchange sets the flag and reads its old value in one step, so of two simultaneous calls
    // just one goes on. The refusal is thrown outside the try block; inside it, the refused call
    // would clear the flag of the one under way.
    if (underWay_.exchange(true)) throw UpdateRefusal("An update installation is already under way");
    try {
        const CheckedUpdater updater = verifyUpdate();
        const fs::path& destination = options_.destination;
        log_.info(LogType::general, "selfpath", destination);
        apply_update(updater, destination);
    } catch (...) {
        underWay_ = false;
        throw;
    }
}

// The manifest must offer an entry for this platform and pass the version checks before the
// updater is hashed. A failed fetch is logged with its cause, while the caller gets a fixed text.
UpdateInstaller::CheckedUpdater UpdateInstaller::verifyUpdate() const {
    if (!UpdateFolder(setup_.folder).exists()) throw std::runtime_error("Error update path");
    TextAnswer answer;
    try {
        answer = setup_.source.client->getText(setup_.source.manifestUrl(), options_.manifestTimeLimit);
    } catch (const std::exception& e) {
        log_.error("Error verifying update", e);
        throw std::runtime_error("Update server is unavailable");
    }
    const Json manifest = parseOutsideJson(answer.body);
    const Json& entry = downloadEntry(manifest, setup_.platform);
    checkVersions(manifest);
    const auto hash = entry.find("updaterHash");
    // A hash that is missing or no string is passed on as an empty text, which checkUpdater
    // refuses.
    return checkUpdater(hash != entry.end() && hash->is_string() ? hash->get<std::string>() : std::string());
}

// Two conditions must hold: the text stored beside the package equals the offered one, and the
// offered one is above the running release. With 1.2.0 running and 1.3.0 offered, a stored "1.3.0"
// followed by a line end passes, while a stored "1.2.9" is refused. The first comparison is by
// text, so "1.3" does not match "1.3.0". A version that cannot be parsed throws VersionError,
// which is not an UpdateRefusal.
void UpdateInstaller::checkVersions(const Json& manifest) const {
    const auto found = manifest.find("version");
    const std::string offered = found == manifest.end() ? "0.0.0" : versionTextOf(*found);
    const auto stored = UpdateFolder(setup_.folder).readVersion();
    if (!stored || trimmedText(*stored) != trimmedText(offered))
        throw UpdateRefusal("The downloaded package is not the offered version");
    if (compare_versions(parseVersion(offered), parseVersion(setup_.runningRelease)) != 1)
        throw UpdateRefusal("No newer version to install");
}

// The attributes and the hashed bytes are read through one descriptor, so they belong to the same
// file even if the path is given another meanwhile. The identity is taken before hashing, so that
// a change made during the hashing also differs from it in apply_update.
UpdateInstaller::CheckedUpdater UpdateInstaller::checkUpdater(const std::string& expectedHash) const {
    const UniqueFd fd(::open(updaterPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + updaterPath_.string());
    CheckedUpdater checked;
    if (::fstat(fd.get(), &checked.identity) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot look at " + updaterPath_.string());
    if (!S_ISREG(checked.identity.st_mode)) throw std::runtime_error("The updater is no regular file");
    if (checked.identity.st_uid != ::geteuid())
        throw std::runtime_error("The updater does not belong to the service's user");
    // Mode 0755 passes here, 0775 and 0757 do not.
    if ((checked.identity.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error("The updater may be changed by other users");
    // The comparison is exact and sha256Hex yields lower-case digits, so a manifest hash in upper
    // case does not match.
    if (expectedHash.empty() || sha256Hex(fd.get(), updaterPath_) != expectedHash)
        throw std::runtime_error("Error checking checksum");
    if (options_.afterHashing) options_.afterHashing();
    return checked;
}

void UpdateInstaller::apply_update(const CheckedUpdater& updater, const fs::path& destination) {
    struct stat now {};
    // lstat looks at the path itself, so a link put there since the check fails the regular-file
    // test instead of being followed.
    if (::lstat(updaterPath_.c_str(), &now) != 0 || !S_ISREG(now.st_mode) || !sameFile(now, updater.identity))
        throw std::runtime_error("The updater changed after it was checked");
    scheduleExit(run_as_admin_subprocess({updaterPath_.string(), destination.string()}));
}

std::unique_ptr<StartedProgram> UpdateInstaller::run_as_admin_subprocess(const std::vector<std::string>& cmd) {
    log_.info(LogType::general, listText(cmd));
    ElevationPlatform platform;
    platform.os = setup_.platform.os;
    platform.administrator = options_.administrator;
    platform.searchPath = options_.searchPath;
    platform.runningBundle = options_.runningBundle;
    platform.updateFolder = setup_.folder;
    const ElevatedCommand elevated = ElevatedStart(platform).command(cmd);
    if (elevated.windowsParameters) {
        log_.info(LogType::general, *elevated.windowsParameters);
        try {
            if (!shellExecuteElevated(elevated.argv.front(), *elevated.windowsParameters))
                log_.info(LogType::general, "Elevation failed: the shell did not start the updater");
        } catch (const std::exception& e) {
            log_.info(LogType::general, "Elevation failed:", e);
        }
        // This path has no program handle. scheduleExit takes null as "no status known" and goes
        // on to the exit.
        return nullptr;
    }
    if (setup_.platform.os.is(OsKind::Darwin)) log_.info(LogType::general, elevated.argv.back());
    return options_.runner->start(elevated.argv, elevated.newSession);
}

void UpdateInstaller::scheduleExit(std::unique_ptr<StartedProgram> program) {
    // Replacing the timer joins a cancelled earlier attempt's, which has ended already.
    std::shared_ptr<StartedProgram> started(std::move(program));
    exitTimer_ = std::jthread([this, started](std::stop_token stop) {
        // False means the wait was stopped, as when the installer is destroyed, and then no exit
        // is requested.
        if (!sleepUnlessStopped(options_.exitDelay, stop)) return;
        const auto status = started ? started->exitStatus() : std::nullopt;
        // Just a known status other than 0 keeps the service running. Status 0 and no status at
        // all both lead to the exit request below.
        if (status && *status != 0) {
            // A sudo that could not ask for a password, a declined prompt: nothing replaces
            // the service, so it keeps running.
            log_.error("The updater's elevated start ended with status " + std::to_string(*status) +
                       "; the service keeps running");
            underWay_ = false;
            return;
        }
        options_.finish->request_exit();
    });
}

}  // namespace orva
