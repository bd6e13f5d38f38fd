add_executable(bench_discovery ${CMAKE_CURRENT_LIST_DIR}/discovery_bench.cpp)
target_include_directories(bench_discovery PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_discovery PRIVATE discovery orva_sim)
