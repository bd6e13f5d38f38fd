# Push latency of one channel to many WebSocket subscribers, and the server's CPU share.
add_executable(bench_websocket ${CMAKE_CURRENT_LIST_DIR}/websocket_push.cpp)
target_link_libraries(bench_websocket PRIVATE actions api Boost::boost Threads::Threads)
