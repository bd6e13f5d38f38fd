# The cloud link's relay rate and idle memory, and the trusted clock's cost.
add_executable(bench_remote ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp)
target_include_directories(bench_remote PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_remote PRIVATE remote orva_sim_meter orva_test_tls)
