orva_fuzz_library(files DEPS link core nlohmann_json::nlohmann_json ZLIB::ZLIB)
orva_fuzz_target(directory_entries DEPS files_fuzz)
