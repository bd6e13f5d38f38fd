add_executable(bench_link ${CMAKE_CURRENT_LIST_DIR}/link_bench.cpp)
target_include_directories(bench_link PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_link PRIVATE link orva_sim_meter)
