// 200 sequential "setAfdConfig" requests (checks, the store's size, the atomic save, the
// free-space probe, the dispatcher's log line) each followed by a bare atomic write of the same
// "config.json" in the same folder. Prints p50 and p99 of each and their ratios.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "actions/action_table.hpp"
#include "api/api_settings.hpp"
#include "api/interpret_interface.hpp"
#include "api/request.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/file_writer.hpp"
#include "core/logger.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Stands in for the downloader's store: a fixed size, as its database would answer.
class FixedStore : public orva::DownloadStoreUsage {
public:
    std::uint64_t currentSize() override { return 3u << 20; }
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::stoi(argv[1]) : 200;
    std::string pattern = (std::filesystem::temp_directory_path() / "orva-config-bench-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(pattern.data());
    orva::LoggerClass::setInstanceDirectory(dir / "logs");
    orva::setApiSettingReader([](const std::string& key, const orva::Request::Json& def) {
        return key == "echo" ? orva::Request::Json(false) : def;
    });
    orva::Config settings(
        {dir / "config.json", dir / "mqttConfig.json", dir / "websocketConfig.json"}, orva::makeDefaultConfig(dir),
        [] {}, orva::logger());
    settings.save_config();

    orva::ActionContext context;
    context.alwaysToken = false;  // a local client, as the web UI's own requests come
    context.settings = &settings;
    context.dataDir = dir;
    context.downloadStore = std::make_shared<FixedStore>();
    orva::InterpretInterface dispatcher(orva::buildActionTable(context), orva::DispatcherOptions{false, nullptr});

    // Interleaved, so both see the same disk and the same load of the machine.
    std::vector<double> requestMs, writeMs;
    int failures = 0;
    for (int i = 0; i < rounds; ++i) {
        const orva::Request::Json command = {{"Request", "setAfdConfig"},
                                             {"Params",
                                              {{"enabled", i % 2 == 0},
                                               {"storageLimit", 10 + i % 3},
                                               {"storageLimitUnit", "gb"},
                                               {"filters", {{"fileTypes", {"wav"}}}}}}};
        orva::Request request(command, std::string("127.0.0.1"));
        auto start = Clock::now();
        dispatcher.interpret_Request(request);
        requestMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!request.errors().empty()) ++failures;

        const std::string text = orva::settingsFileText(settings.config_data());
        start = Clock::now();
        orva::writeFileAtomically(dir / "config.json", text);
        writeMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const double r50 = percentile(requestMs, 0.5), r99 = percentile(requestMs, 0.99);
    const double w50 = percentile(writeMs, 0.5), w99 = percentile(writeMs, 0.99);
    std::printf("%d sequential setAfdConfig   p50 %8.3f ms   p99 %8.3f ms   (%d failed)\n", rounds, r50, r99, failures);
    std::printf("%d bare atomic writes       p50 %8.3f ms   p99 %8.3f ms\n", rounds, w50, w99);
    std::printf("setAfdConfig / bare write: p50 %.2f  p99 %.2f (target <= 2.00)   %s\n", r50 / w50, r99 / w99,
                (failures == 0 && r50 <= 2 * w50 && r99 <= 2 * w99) ? "MET" : "NOT MET");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
