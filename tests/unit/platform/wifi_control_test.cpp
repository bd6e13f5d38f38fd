// Reading nmcli's terse output, and the key query as nmcli reads its arguments.
#include <gtest/gtest.h>

#include <optional>

#include "platform/wifi_control.hpp"

namespace orva {
namespace {

TEST(TerseFields, SplitsAtPlainColonsAndUndoesEscapes) {
    struct Case {
        const char* line;
        std::vector<std::string> fields;
    };
    const Case cases[] = {
        {"yes:Home Net", {"yes", "Home Net"}},
        {"yes:a\\:b", {"yes", "a:b"}},
        {"yes:back\\\\slash\\:", {"yes", "back\\slash:"}},
        {"no:", {"no", ""}},
        {"", {""}},
        {"yes:trailing\\", {"yes", "trailing\\"}},
        {"a:b:c", {"a", "b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(terseFields(c.line), c.fields) << c.line;
}

// How nmcli reads `nmcli [OPTIONS] connection show [--active] [--order O] [--show-secrets]
// [help | [id | uuid | path | apath] ID...]`, as its manual gives the grammar: an option is "-x"
// or "--x" where x begins its name, the object and the command may be shortened, "help" (or a
// shortening of it, or the option "--help") where the command's options stand asks for help,
// and after a qualifier the next argument is an ID as it stands.
struct NmcliReading {
    bool help = false;
    bool wrong = false;                                    // nmcli refuses the command line
    std::vector<std::pair<std::string, std::string>> ids;  // qualifier ("" for none) and ID
};

bool isOption(const std::string& arg, const std::string& name) {
    if (arg.size() < 2 || arg[0] != '-') return false;
    const std::string given = arg.substr(arg[1] == '-' ? 2 : 1);
    return !given.empty() && name.rfind(given, 0) == 0;
}

NmcliReading readNmcliArguments(const std::vector<std::string>& args) {
    NmcliReading reading;
    std::size_t i = 0;
    struct Global {
        const char* name;
        bool value;
    };
    const Global globals[] = {{"terse", false},        {"pretty", false}, {"mode", true},       {"colors", true},
                              {"escape", true},        {"fields", true},  {"get-values", true}, {"ask", false},
                              {"show-secrets", false}, {"wait", true},    {"version", false},   {"help", false}};
    for (; i < args.size() && !args[i].empty() && args[i][0] == '-'; ++i) {
        const Global* found = nullptr;
        for (const auto& g : globals)
            if (!found && isOption(args[i], g.name)) found = &g;
        if (!found) return reading.wrong = true, reading;
        if (std::string(found->name) == "help") return reading.help = true, reading;
        if (found->value) ++i;
    }
    auto shortened = [&](const char* word) { return i < args.size() && std::string(word).rfind(args[i], 0) == 0; };
    if (!shortened("connection") || (++i, !shortened("show"))) return reading.wrong = true, reading;
    ++i;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (std::string("help").rfind(arg, 0) == 0 || isOption(arg, "help")) return reading.help = true, reading;
        if (isOption(arg, "active") || isOption(arg, "show-secrets")) continue;
        if (isOption(arg, "order")) {
            ++i;
            continue;
        }
        break;
    }
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "id" || arg == "uuid" || arg == "path" || arg == "apath") {
            if (i + 1 == args.size()) return reading.wrong = true, reading;
            reading.ids.emplace_back(arg, args[++i]);
        } else {
            reading.ids.emplace_back("", arg);
        }
    }
    return reading;
}

// The two programs of "getWifi": nmcli lists one active network, and sudo runs nmcli's key
// query as nmcli would read it, answering the key of the profile named.
class NmcliByItsRules : public CommandRunner {
public:
    explicit NmcliByItsRules(std::string ssid) : ssid_(std::move(ssid)) {}
    void startDetached(const std::vector<std::string>&, bool) override {}
    CommandResult run(const std::vector<std::string>& argv, const CommandOptions&) override {
        CommandResult result;
        result.exitCode = 0;
        if (argv.front() == "nmcli") {
            result.output = "yes:" + ssid_ + "\n";
            return result;
        }
        reading = readNmcliArguments(std::vector<std::string>(argv.begin() + 2, argv.end()));
        if (reading->help) {
            result.output = "Usage: nmcli connection show { ARGUMENTS | help }\n";
        } else if (reading->wrong || reading->ids.size() != 1) {
            result.exitCode = 2;
            result.errorOutput = "Error: wrong arguments\n";
        } else {
            result.output = "key of " + reading->ids.front().second + "\n";
        }
        return result;
    }
    std::optional<NmcliReading> reading;

private:
    std::string ssid_;
};

// A network's name reaches nmcli's key query as the name of the profile, whatever it looks
// like; before, "--help" made nmcli print its help, which came back as the key.
TEST(WifiKeyQuery, NmcliTakesTheNetworksNameAsAProfileName) {
    ASSERT_TRUE(readNmcliArguments({"-s", "-g", "f", "connection", "show", "--help"}).help) << "the old form";
    const char* names[] = {"Home Net", "--help", "-h", "help", "he",    "--active",
                           "--order",  "-s",     "id", "uuid", "apath", "connection"};
    for (const std::string name : names) {
        NmcliByItsRules nmcli(name);
        WifiControl wifi(nmcli);
        ASSERT_EQ(wifi.activeSsid(), name);
        EXPECT_EQ(wifi.storedKey(name), "key of " + name) << name;
        ASSERT_TRUE(nmcli.reading) << name;
        EXPECT_FALSE(nmcli.reading->help) << name;
        EXPECT_EQ(nmcli.reading->ids, (std::vector<std::pair<std::string, std::string>>{{"id", name}})) << name;
    }
}

}  // namespace
}  // namespace orva
