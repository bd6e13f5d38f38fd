# The settings-change timing for bench/config.sh: "setAfdConfig" through the dispatcher against
# a bare atomic write of the same "config.json".
add_executable(config_afd_bench ${CMAKE_CURRENT_LIST_DIR}/config/config_afd_bench.cpp)
target_link_libraries(config_afd_bench PRIVATE actions api core)
