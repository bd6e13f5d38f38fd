add_executable(bench_autodownload ${CMAKE_CURRENT_LIST_DIR}/autodownload_bench.cpp)
target_include_directories(bench_autodownload PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_autodownload PRIVATE autodownload orva_sim SQLiteCpp OpenSSL::Crypto)
