orva_fuzz_library(measurement DEPS core SQLiteCpp SQLite::SQLite3)
orva_fuzz_target(results_answer DEPS measurement_fuzz)
