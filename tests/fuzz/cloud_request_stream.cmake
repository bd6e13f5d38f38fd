# The cloud link's request stream, with only its reader instrumented.
add_library(cloud_request_reader_fuzz STATIC ${PROJECT_SOURCE_DIR}/src/remote/orvanet_request_reader.cpp)
target_include_directories(cloud_request_reader_fuzz PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_compile_options(cloud_request_reader_fuzz PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
target_link_libraries(cloud_request_reader_fuzz PUBLIC core)
orva_fuzz_target(cloud_request_stream DEPS cloud_request_reader_fuzz)
