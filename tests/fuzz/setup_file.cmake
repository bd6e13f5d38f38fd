# Only the maker's file of the device layer: the reader of setup files.
add_library(maker_file_fuzz STATIC ${PROJECT_SOURCE_DIR}/src/device/maker_file.cpp)
target_include_directories(maker_file_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(maker_file_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(maker_file_fuzz PUBLIC link core)
orva_fuzz_target(setup_file DEPS maker_file_fuzz)
