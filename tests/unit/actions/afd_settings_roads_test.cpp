// The size and age limits of the automatic download on both roads: sent by a client with
// "setAfdConfig" or "setConfig", saved, and read back by a running downloader and by the
// short-space warning.
#include <gtest/gtest.h>

#include <map>

#include "autodownload/auto_downloader.hpp"
#include "unit/actions/settings_test_support.hpp"
#include "unit/core/autodownload_cases.hpp"

namespace orva {
namespace {

using test::AutoDownloadCase;
using test::kAutoDownloadCases;

// The "setAfdConfig" parameter of each member of "storageClearing".
const std::map<std::string, std::string> kParameterOf = {{"storage.value", "storageLimit"},
                                                         {"storage.unit", "storageLimitUnit"},
                                                         {"storage.enabled", "enableStorageClearing"},
                                                         {"date.value", "storageTimeLimit"},
                                                         {"date.unit", "storageTimeUnit"},
                                                         {"date.enabled", "enableDateClearing"}};

Json afdParams(const Json& clearing) {
    Json params = Json::object();
    for (auto limit = clearing.begin(); limit != clearing.end(); ++limit) {
        for (auto member = limit->begin(); member != limit->end(); ++member)
            params[kParameterOf.at(limit.key() + "." + member.key())] = *member;
    }
    return params;
}

class AfdSettingsRoads : public test::SettingsRequests {
protected:
    // The size limit a downloader reads from the saved section.
    std::int64_t downloaderLimit() {
        const nlohmann::json saved = liveAfd();
        autoDownloader::Seams seams;
        seams.basePath = data_;
        seams.settings = [saved] { return saved; };
        autoDownloader downloader((data_ / "store").string(), (data_ / "database.db").string(),
                                  std::make_shared<DownloadStep>(), seams);
        return downloader.sizeLimitBytes();
    }
    // Whether a save warns of short space on a disk with `free` bytes, the store being empty.
    bool warnsWith(std::uint64_t free) {
        freeSpace = free;
        store->size = 0;
        return request("setAfdConfig", Json::object()).contains("Warnings");
    }
    // `typeRefusal`: the other answer a road may give, for a value of another kind than the default's.
    void expectAnswer(const Json& reply, const AutoDownloadCase& c, const std::string& refusedName, const char* road,
                      const std::string& typeRefusal = {}) {
        if (c.refusedMember) {
            EXPECT_EQ(reply["Status"], "error") << road << ": " << c.what;
            const std::string message = reply.value("StatusMessage", "");
            EXPECT_TRUE(message == refusedName + c.refusal || (!typeRefusal.empty() && message == typeRefusal))
                << road << ": " << c.what << ": " << message;
            EXPECT_EQ(liveAfd(), makeDefaultConfig(data_)["app"]["autoDownload"]) << road << ": " << c.what;
            return;
        }
        ASSERT_EQ(reply["Status"], "ok") << road << ": " << c.what << " " << reply.dump();
        ASSERT_TRUE(c.bytes) << c.what;
        EXPECT_EQ(downloaderLimit(), *c.bytes) << road << ": " << c.what;
        const auto now = std::chrono::system_clock::now();
        EXPECT_EQ(StoredAutoDownload::read(liveAfd()).ageCutoff(now), test::expectedCutoff(c, now))
            << road << ": " << c.what;
        // The short-space warning holds the disk to the same limit (the probe compares doubles).
        if (*c.bytes < (std::int64_t(1) << 53)) {
            const auto bytes = static_cast<std::uint64_t>(*c.bytes);
            EXPECT_TRUE(warnsWith(bytes - 1)) << road << ": " << c.what;
            EXPECT_FALSE(warnsWith(bytes)) << road << ": " << c.what;
        }
    }
};

TEST_F(AfdSettingsRoads, SetAfdConfigTakesWhatTheDownloaderReadsTheSame) {
    for (const AutoDownloadCase& c : kAutoDownloadCases) {
        build();
        const std::string name =
            c.refusedMember ? "The \"" + kParameterOf.at(c.refusedMember) + "\" parameter" : std::string();
        expectAnswer(request("setAfdConfig", afdParams(c.clearing)), c, name, "setAfdConfig");
        settings_->set_default();
    }
}

TEST_F(AfdSettingsRoads, SetConfigTakesWhatTheDownloaderReadsTheSame) {
    for (const AutoDownloadCase& c : kAutoDownloadCases) {
        build();
        Json whole = makeDefaultConfig(data_);
        whole["app"]["autoDownload"]["storageClearing"] = c.clearing;
        const Json reply = request("setConfig", whole);
        tasks->fireAll();
        const std::string member = c.refusedMember ? c.refusedMember : "";
        const std::string name = "The setting app.autoDownload.storageClearing." + member;
        // The whole settings are held against the defaults' kinds first.
        std::string typeRefusal;
        if (c.refusedMember) {
            const auto dot = member.find('.');
            typeRefusal = "Wrong type of setting app.autoDownload.storageClearing." + member + ": " +
                          c.clearing[member.substr(0, dot)][member.substr(dot + 1)].dump();
        }
        expectAnswer(reply, c, name, "setConfig", typeRefusal);
        settings_->set_default();
    }
}

}  // namespace
}  // namespace orva
