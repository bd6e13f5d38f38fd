/*
 * Sends weather reports through the sink into a store with its own database path, then reads the
 * newest record back by serial number. Lookups come after waitIdle, since a report handed to the
 * sink may still be on its way into the store. The fixture gives each process its own temporary
 * directory.
 */
#include "measurement/measurement_store_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "discovery/meteo.hpp"
#include "measurement/last_value_container.hpp"
#include "measurement/measurement.hpp"

namespace orva {
namespace {

using namespace std::chrono_literals;

class WeatherIntoStore : public ::testing::Test {
protected:
    WeatherIntoStore() {
        // Process ids are reused, so a directory left by an earlier run could otherwise add old
        // records to the counts.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        options.databasePath = dir / "buffer.db";
    }
    // The store is a local of the test body and is destroyed before the fixture, so its files are
    // no longer in use here.
    ~WeatherIntoStore() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("orva-weather-sink-" + std::to_string(::getpid()));
    LastValueContainer::Options options;
};

TEST_F(WeatherIntoStore, AReportBecomesTheStationsLatestWeatherMeasurement) {
    LastValueContainer store(options);
    MeasurementStoreSink sink(store);
    MeteoReport report;
    report.serial = "GMX-1";
    report.type = "MAXIMET GMX600";
    report.time = std::chrono::system_clock::now();
    report.values = {{"Temperature", 21.5, "\u00b0C"}, {"Rain flag", false, ""}};
    sink.weatherReport(report);
    ASSERT_TRUE(store.waitIdle(5s));

    const auto latest = store.find("GMX-1");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->context.type, MeasurementType::METEO);
    const auto results = latest->get().toJson()["results"];
    ASSERT_EQ(results.size(), 2u);
    // Results are rendered in name order: the report put Temperature first, yet Rain flag is at
    // index 0.
    EXPECT_EQ(results[0]["name"], "Rain flag");
    EXPECT_EQ(results[0]["value"], false);
    EXPECT_EQ(results[1]["name"], "Temperature");
    EXPECT_EQ(results[1]["value"], 21.5);
    EXPECT_EQ(results[1]["unit"], "\u00b0C");
}

TEST_F(WeatherIntoStore, ARejectedLineIsFiledWithoutValues) {
    LastValueContainer store(options);
    MeasurementStoreSink sink(store);
    MeteoReport rejected;
    rejected.serial = "GMX-1";
    rejected.type = "MAXIMET GMX600";
    rejected.time = std::chrono::system_clock::now();
    sink.weatherReport(rejected);
    ASSERT_TRUE(store.waitIdle(5s));
    const auto latest = store.find("GMX-1");
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->context.type, MeasurementType::METEO);
    EXPECT_TRUE(latest->get().toJson()["results"].empty());
    // A report without values still takes one place among the records of its serial.
    EXPECT_EQ(store.get_allBuffer("GMX-1").size(), 1u);
}

}  // namespace
}  // namespace orva
