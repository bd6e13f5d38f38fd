if(TARGET benchmark::benchmark)
  add_executable(bench_measurement ${CMAKE_CURRENT_LIST_DIR}/measurement_poll.cpp)
  target_link_libraries(bench_measurement PRIVATE actions api measurement benchmark::benchmark)
endif()
