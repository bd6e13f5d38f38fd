orva_fuzz_library(measurement EXCLUDE "/(last_value_container|history_database)[^/]*$" DEPS device core)
orva_fuzz_target(setup_decode DEPS measurement_fuzz)
