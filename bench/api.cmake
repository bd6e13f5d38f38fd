# Servers for bench/api.sh: the JSON API as the service runs it, and a minimal Beast server
# that answers "hello", the ceiling on this machine.
add_executable(api_bench_server ${CMAKE_CURRENT_LIST_DIR}/api/api_bench_server.cpp)
target_link_libraries(api_bench_server PRIVATE actions api)
target_include_directories(api_bench_server PRIVATE ${CMAKE_CURRENT_LIST_DIR})
add_executable(api_bench_hello ${CMAKE_CURRENT_LIST_DIR}/api/api_bench_hello.cpp)
target_link_libraries(api_bench_hello PRIVATE Boost::boost Threads::Threads)
