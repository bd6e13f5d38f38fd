/*
 * Checks how version text, platform folders, default settings, lookup tables and build parameters
 * are derived, mostly by walking a table of cases with one loop. The version, folder and
 * build-parameter cases pass their inputs in as a temporary folder, a PlatformDirs or a JSON text,
 * so the result does not depend on where the program is installed. The update address, the file
 * paths and the last build-parameter check read the program's own values instead.
 */
#include <gtest/gtest.h>

#include "core/build_params.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "support/files.hpp"

namespace orva {
namespace {

using orva::test::TempDir;
using orva::test::writeText;

TEST(Constants, VersionTextFromAssetFiles) {
    struct Case {
        const char* version;  // nullptr: file missing
        const char* commit;
        const char* expected;
    };
    // The two texts are joined by a dot exactly as read, so the newline of "2.1.0\n" stays in the
    // middle of the result. A missing version becomes "---", while a missing commit drops the dot
    // too: with both absent the text is "---" and not "---.".
    const Case cases[] = {
        {"2.1.0", "4f3c2a1", "2.1.0.4f3c2a1"}, {"2.1.0\n", "4f3c2a1", "2.1.0\n.4f3c2a1"},
        {nullptr, "4f3c2a1", "---.4f3c2a1"},   {nullptr, nullptr, "---"},
        {"2.1.0", nullptr, "2.1.0"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // A null pointer leaves the file unwritten, which keeps "missing" apart from "empty". The
        // fresh folder per case stops files of one case from reaching the next.
        if (c.version) writeText(dir / "version", c.version);
        if (c.commit) writeText(dir / "commitID", c.commit);
        EXPECT_EQ(versionTextFrom(dir.path()), c.expected);
    }
}

TEST(Constants, ReleaseIsTheVersionAssetAloneTrimmed) {
    struct Case {
        const char* version;  // nullptr: file missing
        const char* expected;
    };
    // Trimming takes spaces, carriage returns and newlines from both ends. A file holding only a
    // newline gives an empty release, not the "---" of a missing file.
    const Case cases[] = {{"2.1.0", "2.1.0"}, {" 2.1.0\r\n", "2.1.0"}, {"\n", ""}, {nullptr, "---"}};
    for (const auto& c : cases) {
        TempDir dir;
        if (c.version) writeText(dir / "version", c.version);
        // The commit is present in each case, so a release text that picked it up would fail the
        // comparison.
        writeText(dir / "commitID", "4f3c2a1");
        EXPECT_EQ(releaseTextFrom(dir.path()), c.expected);
    }
}

TEST(Constants, DataAndUpdateFoldersPerPlatform) {
    // The folders are plain inputs, so the macOS and Windows rules can be checked on any machine.
    PlatformDirs dirs;
    dirs.executable = "/opt/orva/bin/orvalink";
    dirs.home = "/home/ann";
    dirs.localAppData = "C:/Users/ann/AppData/Local";
    struct Case {
        const char* system;
        const char* xdg;
        const char* base;
        const char* update;
    };
    // On Linux the data stays beside the executable, but updates go under the XDG data home, or
    // under ~/.local/share when that is empty. On macOS and Windows the update folder lies inside
    // the base folder.
    const Case cases[] = {
        {"linux", "", "/opt/orva/bin", "/home/ann/.local/share/OrvaLINK/update"},
        {"linux", "/data/xdg", "/opt/orva/bin", "/data/xdg/OrvaLINK/update"},
        {"darwin", "", "/home/ann/Library/Application Support/OrvaLINK",
         "/home/ann/Library/Application Support/OrvaLINK/update"},
        {"windows", "", "C:/Users/ann/AppData/Local/Kalmero/OrvaLINK",
         "C:/Users/ann/AppData/Local/Kalmero/OrvaLINK/update"},
    };
    for (const auto& c : cases) {
        // Only this field changes between cases; home, localAppData and executable are filled in
        // for all of them, so each platform has to pick the right one.
        dirs.xdgDataHome = c.xdg;
        EXPECT_EQ(basePathFor(OperatingSystem::parse(c.system), dirs), c.base) << c.system;
        EXPECT_EQ(updatePathFor(OperatingSystem::parse(c.system), dirs), c.update) << c.system << " " << c.xdg;
    }
    EXPECT_THROW(
        {
            try {
                // EXPECT_THROW looks at the type alone, so the inner try compares the message and
                // rethrows for the outer macro to see.
                basePathFor(OperatingSystem::parse("plan9"), dirs);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Unsupported system: plan9");
                throw;
            }
        },
        std::runtime_error);
}

TEST(Constants, DataDirectoryIsTheExecutablesFolderWithLinksResolved) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    std::filesystem::create_directories(dir / "links");
    writeText(dir / "real/orvalink", "");
    std::filesystem::create_symlink(dir / "real/orvalink", dir / "links/orvalink");
    PlatformDirs dirs;
    // The link is resolved here, before basePathFor takes the parent folder; unresolved, the
    // parent would be "links" and not "real". The expected values are canonical too, because the
    // temporary folder's own path may contain links.
    dirs.executable = std::filesystem::canonical(dir / "links/orvalink");
    EXPECT_EQ(basePathFor(OperatingSystem::of(OsKind::Linux), dirs), std::filesystem::canonical(dir / "real"));
    EXPECT_EQ(makeDefaultConfig(basePathFor(OperatingSystem::of(OsKind::Linux), dirs))["app"]["autoDownload"]["path"],
              (std::filesystem::canonical(dir / "real") / "afd").string());
}

TEST(Constants, DefaultSettingsMemberForMember) {
    // The text is compared character by character, so key order, the four-space indent and the
    // absence of a final newline count as much as the values. The base folder "/data" shows up in
    // one place, the autoDownload path.
    const char* expected = R"({
    "app": {
        "tcpPort": 8000,
        "echo": true,
        "wsEnabled": true,
        "wsPort": 8001,
        "orvanet": true,
        "activeUI": true,
        "autoDownload": {
            "enabled": false,
            "path": "/data/afd",
            "deleteAfterDownload": false,
            "filters": {
                "fileTypes": [],
                "devices": [],
                "startDate": ""
            },
            "storageClearing": {
                "storage": {
                    "value": 10,
                    "unit": "gb",
                    "enabled": false
                },
                "date": {
                    "value": 365,
                    "unit": "days",
                    "enabled": false
                }
            }
        },
        "disabledExternalLogin": false,
        "mqtt": {
            "enabled": true,
            "username": "",
            "port": 1883,
            "host": "",
            "ssl": false
        }
    },
    "ui": {
        "liveView": {
            "resultTypes": "LAF;LAeq;LCpeak"
        },
        "thresholdView": {
            "thresholdOrange": 45,
            "thresholdRed": 75,
            "k": 0,
            "resultType": "LAF"
        },
        "currentTab": "thresholdViewTab",
        "darkMode": false
    }
})";
    EXPECT_EQ(settingsFileText(makeDefaultConfig("/data")), expected);
}

// Among the absent codes, 4294967298 is 2^32 + 2: cut down to 32 bits it would become 2 and pass
// for "1/1 Octave", so the lookup has to compare the wide value.
TEST(Constants, SpectrumTypesAndLoggingSwitches) {
    // Entries are compared by position, so the order is part of the check: 8 follows 103 here
    // instead of standing in numeric order.
    const std::pair<int, const char*> names[] = {{1, "Level Meter"},
                                                 {2, "1/1 Octave"},
                                                 {3, "1/3 Octave"},
                                                 {4, "Dosimeter"},
                                                 {6, "FFT"},
                                                 {15, "1/6 Octave"},
                                                 {16, "1/12 Octave"},
                                                 {102, "1/1 Octave & Dosimeter"},
                                                 {103, "1/3 Octave & Dosimeter"},
                                                 {8, "RT60"},
                                                 {18, "Ground vibration"},
                                                 {19, "STIPA"}};
    // This must be an ASSERT: with a shorter table the loop below would index past its end.
    ASSERT_EQ(spectrumtypedict().size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(spectrumtypedict()[i].first, names[i].first);
        EXPECT_EQ(spectrumtypedict()[i].second, names[i].second);
    }
    // A meter may answer any decimal code: one past the range of an int is no type either.
    for (long long absent : {0LL, 5LL, 7LL, 9LL, 14LL, 17LL, 20LL, 101LL, 104LL, 4294967298LL, -1LL})
        EXPECT_FALSE(spectrumTypeName(absent)) << absent;

    // "Orvanet" is off, while the made-up "nosuch" is expected to be on, so a name without a
    // switch of its own still logs.
    EXPECT_FALSE(loggingEnabled("Orvanet"));
    for (const char* on : {"readWrite", "interpreting", "connection", "afd", "general", "nosuch"})
        EXPECT_TRUE(loggingEnabled(on)) << on;
}

TEST(Constants, UpdateAddressAndFixedValues) {
    EXPECT_EQ(updateServerURL(), "https://" + OrvaNetHOST() + "/downloads/orvalink");
    EXPECT_EQ(OrvaNetPORT, 8006);
    EXPECT_EQ(webSocketMaxClients, 20);
    EXPECT_EQ(passwordPath(), basePath() / "password");
    EXPECT_EQ(mqttmqttca_certPath(), basePath() / "mqttca_cert");
}

TEST(BuildParams, UnitValuesFallBackToDefaults) {
    struct Case {
        std::optional<std::string> unit;
        const char* notice;  // expected start of the printed line, "" for none
        std::optional<std::string> architecture;
        bool alwaysToken;
    };
    // Absent and unparsable text each print a line and leave the defaults. A readable text with an
    // unusable value falls back silently: "x86" leaves the architecture unset, and the string
    // "false" is no boolean, so alwaysToken stays true.
    const Case cases[] = {
        {std::nullopt, "INFO: 'buildparams' not found.\n", std::nullopt, true},
        {R"({"architecture": "arm64", "alwaysToken": false})", "", "arm64", false},
        {R"({"architecture": "x86"})", "", std::nullopt, true},
        {R"({"alwaysToken": "false"})", "", std::nullopt, true},
        {R"({"architecture": "x64"})", "", "x64", true},
        {"{broken", "WARNING: Error loading 'buildparams': ", std::nullopt, true},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        const BuildParams params = loadBuildParams(c.unit, out);
        // rfind with position 0 is a starts-with test, which lets the parser's own message follow
        // the warning. An empty notice matches any output, hence the separate check for silence
        // below.
        EXPECT_EQ(out.str().rfind(c.notice, 0), 0u) << out.str();
        if (std::string(c.notice).empty()) {
            EXPECT_EQ(out.str(), "");
        }
        EXPECT_EQ(params.architecture, c.architecture) << c.unit.value_or("none");
        EXPECT_EQ(params.alwaysToken, c.alwaysToken) << c.unit.value_or("none");
        EXPECT_EQ(params.os, OperatingSystem::of(OsKind::Linux));
    }
    // The shipped build keeps every client behind a login unless configured otherwise.
    EXPECT_TRUE(buildParams().alwaysToken);
}

}  // namespace
}  // namespace orva
