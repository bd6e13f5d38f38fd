orva_fuzz_library(measurement DEPS core SQLiteCpp SQLite::SQLite3)
orva_fuzz_target(spectrum_payload DEPS measurement_fuzz)
