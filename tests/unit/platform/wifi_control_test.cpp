// Reading nmcli's terse output.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace orva
