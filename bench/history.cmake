add_executable(bench_history ${CMAKE_CURRENT_LIST_DIR}/history_bench.cpp)
target_link_libraries(bench_history PRIVATE measurement orva_sim)
# Plants an hour of history for bench/service_memory.sh.
add_executable(history_plant ${CMAKE_CURRENT_LIST_DIR}/history_plant.cpp)
target_link_libraries(history_plant PRIVATE measurement orva_sim)
# Reads every stored row once, the floor of a history answer's time (bench/service_memory.sh).
add_executable(history_read ${CMAKE_CURRENT_LIST_DIR}/history_read.cpp)
target_link_libraries(history_read PRIVATE measurement)
# The one-hour spectrum history beside one read of its rows, in one pass and in passes.
add_executable(bench_history_answer ${CMAKE_CURRENT_LIST_DIR}/history_answer.cpp)
target_link_libraries(bench_history_answer PRIVATE actions measurement orva_sim)
