# The web UI relaying to the JSON API, for bench/webui.sh.
add_executable(webui_bench_server ${CMAKE_CURRENT_LIST_DIR}/webui/webui_bench_server.cpp)
target_link_libraries(webui_bench_server PRIVATE actions api web)
target_include_directories(webui_bench_server PRIVATE ${CMAKE_CURRENT_LIST_DIR})
