/*
 * Holds the simulated meters' table and the product table against each other in both directions,
 * then checks the product table's own shape and its lookups. The lookups return references into
 * that table, and a code they don't find yields its last row, whose type code is empty. The tests
 * rely on this to tell a hit from a miss.
 */
#include <gtest/gtest.h>

#include <set>

#include "device/meter_models.hpp"
#include "sim/sim_model.hpp"

namespace orva {
namespace {

std::string text(std::string_view v) { return std::string(v); }

// The simulated kinds and product families don't map one to one. Sound meters and dosimeters both
// need the sound family without vibration mode, sound and vibration needs the same family with it,
// and a vibration meter may be of the vibration or the fft family.
bool sameFamily(const sim::SimModelRow& simRow, const MeterModel& product) {
    switch (simRow.kind) {
        case sim::SimMeterKind::sound:
        case sim::SimMeterKind::dosimeter:
            return product.family == MeterFamily::sound && !product.vibrationMode;
        case sim::SimMeterKind::soundAndVibration:
            return product.family == MeterFamily::sound && product.vibrationMode;
        case sim::SimMeterKind::vibration:
            return product.family == MeterFamily::vibration || product.family == MeterFamily::fft;
    }
    return false;
}

// The simulated meters stand in for the products in every test, so the two tables must agree.
TEST(MeterModelTable, EverySimulatedModelHasAProductRowOfItsFamily) {
    for (const auto& simRow : sim::simModelTable()) {
        if (simRow.type.empty()) continue;
        const MeterModel& product = meterModel(simRow.type);
        // A type without a product row gets the last row back, whose empty code differs from
        // simRow.type. Stopping here avoids comparing name and axes with that fallback row.
        ASSERT_EQ(text(product.typeCode), simRow.type) << "no product row for " << simRow.type;
        EXPECT_EQ(text(product.name), simRow.name) << simRow.type;
        EXPECT_EQ(product.axes, simRow.axes) << simRow.type;
        EXPECT_TRUE(sameFamily(simRow, product)) << simRow.type;
    }
}

TEST(MeterModelTable, EveryNamedProductHasASimulatedMeter) {
    for (const auto& product : meterModels()) {
        if (product.name.empty()) continue;
        EXPECT_EQ(sim::simModelRow(text(product.typeCode)).type, text(product.typeCode)) << product.name;
    }
}

TEST(MeterModelTable, TypeCodesAreUniqueAndOnlyTheLastRowIsUnlisted) {
    const auto rows = meterModels();
    // Must come first: back() on an empty span is undefined, and rows.size() - 1 would wrap
    // around.
    ASSERT_FALSE(rows.empty());
    EXPECT_TRUE(rows.back().typeCode.empty());
    std::set<std::string_view> codes;
    for (const auto& row : rows.first(rows.size() - 1)) {
        EXPECT_FALSE(row.typeCode.empty());
        // insert reports false in second when the code is already in the set, which reveals a
        // duplicate.
        EXPECT_TRUE(codes.insert(row.typeCode).second) << row.typeCode;
    }
}

TEST(MeterModelTable, LookupsByTypeCode) {
    const MeterModel& unlisted = meterModels().back();
    struct Case {
        std::string code;
        bool listed;
        bool listedForBandLabels;
    };
    // 6201 is found only by the band label lookup. That is no general prefix rule, since 6170 and
    // 6631 are found by neither, and a leading space or a shortened code fails too.
    const Case cases[] = {
        {"617", true, true},   {"664", true, true},  {"", false, false},     {"6170", false, false},
        {"6201", false, true}, {"62", false, false}, {" 620", false, false}, {"6631", false, false},
    };
    for (const auto& c : cases) {
        // Addresses are compared, not contents, so this tells whether the lookup landed on the
        // last row itself.
        EXPECT_EQ(&meterModel(c.code) != &unlisted, c.listed) << c.code;
        EXPECT_EQ(&bandLabelModel(c.code) != &unlisted, c.listedForBandLabels) << c.code;
    }
    EXPECT_EQ(&meterModel("617"), &bandLabelModel("617"));
}

}  // namespace
}  // namespace orva
