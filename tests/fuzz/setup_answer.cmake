orva_fuzz_library(measurement DEPS core SQLiteCpp SQLite::SQLite3)
orva_fuzz_target(setup_answer DEPS measurement_fuzz)
