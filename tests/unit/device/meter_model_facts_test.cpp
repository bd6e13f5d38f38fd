/*
 * Checks the JSON built from a list of meters and a map of subtype names: type codes by serial,
 * type codes by name, and accepted setup codes by type. The first two are checked against fixed
 * values, the last against acceptedSetupCodes for each listed model and then against a few
 * literals.
 */
#include "device/meter_model_facts.hpp"

#include <gtest/gtest.h>

#include "device/meter_models.hpp"

namespace orva {
namespace {

TEST(MeterModelFacts, EachMetersTypeCodeTheTypeBehindEachNameAndTheSetupsEachTakes) {
    SubtypeMap names;
    // Twin is given to two types, 611 and 613, so the name cannot decide a code and must not be
    // offered at all.
    names.set("617", "1", "KX17 Sound");
    names.set("611", "1", "Twin");
    names.set("613", "2", "Twin");
    names.set("700", "1", "KX700");
    const Json facts = meterModelFacts({{"50001", "617"}, {"50002", "619"}, {"50003", "655"}, {"50004", ""}}, names);

    // Meter 50004 has an empty type and gets no entry, not an empty one.
    EXPECT_EQ(facts["bySerial"], (Json{{"50001", "617"}, {"50002", "619"}, {"50003", "655"}}));

    struct NameCase {
        const char* name;
        const char* code;  // nullptr: not offered
    };
    const NameCase byName[] = {
        {"KX 617", "617"}, {"KX17 Sound", "617"}, {"KX 619", "619"}, {"KX 655", "655"},
        {"KX700", "700"},  {"KX 700", "700"},     {"Twin", nullptr}, {"KX 999", nullptr},
    };
    for (const auto& c : byName) {
        if (c.code) {
            // An absent name falls back to an empty string here, so it shows up as a failed
            // comparison with the name printed.
            EXPECT_EQ(facts["byName"].value(c.name, ""), c.code) << c.name;
        } else {
            EXPECT_FALSE(facts["byName"].contains(c.name)) << c.name;
        }
    }

    // The same codes the gateway's own check takes, for every listed model and every meter.
    for (const auto& model : meterModels()) {
        if (model.typeCode.empty()) continue;
        EXPECT_EQ(facts["setups"][std::string(model.typeCode)], Json(acceptedSetupCodes(model.typeCode)))
            << model.typeCode;
    }
    // The loop above only shows that two paths agree. These literals also pin the codes
    // themselves, such as 619 taking 6161 besides its own.
    EXPECT_EQ(facts["setups"]["619"], (Json{"619", "6161"}));
    EXPECT_EQ(facts["setups"]["655"], (Json{"655"}));
    EXPECT_EQ(facts["setups"]["700"], (Json{"700"}));
}

}  // namespace
}  // namespace orva
