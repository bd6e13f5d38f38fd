#pragma once
// The diagnostic bundle of "/download-logs": the active setup of every connected meter, a copy
// of the download database and the system report are put into the logs folder, which is then
// packed into one ZIP archive in the data directory. One bundle is made at a time; the answer
// sends the archive from its open file, so a later bundle's clean-up never cuts it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/web_ui_routes.hpp"

namespace orva {

// One connected meter as the bundle reads it.
struct MeterSetupSource {
    std::string type;  // the three-digit type code, empty when none was read
    std::string serial;
    // The setup file's bytes; none when the meter did not deliver it. May throw.
    std::function<std::optional<std::vector<std::uint8_t>>()> downloadSetup;
};

struct BundleEnvironment {
    std::filesystem::path dataDir;  // holds "database.db" and the archives
    std::filesystem::path logsDir;  // packed whole
    std::function<std::vector<MeterSetupSource>()> meters;
    std::function<std::string()> systemReport;
    std::function<std::chrono::system_clock::time_point()> clock;
    // The pause between a finished archive and the answer, kept by the server's timer.
    std::chrono::milliseconds answerPause{1000};
};

// "OrvaLINK_logs_" and the local date as "%y%m%d", ".zip".
std::string bundleArchiveName(std::chrono::system_clock::time_point when);

// A type or serial is used in a file name only of [A-Za-z0-9_-].
bool isSafeNamePart(const std::string& text);

class DiagnosticBundle {
public:
    explicit DiagnosticBundle(BundleEnvironment environment);

    // Builds the bundle and answers it; an answer of the failure otherwise. Throws for a failure
    // the route answers as a general one.
    WebAnswer build();

private:
    void copyDatabase() const;
    void saveSetups() const;
    void writeReport() const;
    std::shared_ptr<OpenFile> writeArchive(const std::filesystem::path& archive) const;

    BundleEnvironment environment_;
    std::mutex building_;
};

}  // namespace orva
