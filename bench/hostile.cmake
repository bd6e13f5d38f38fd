# Clients for bench/hostile.sh: the largest bodies at once, bodies without a login (distinct keys,
# trickling, the densest to all three servers), and a login among silent WebSocket
# connections, against the running service.
add_executable(hostile_clients ${CMAKE_CURRENT_LIST_DIR}/hostile/hostile_clients.cpp)
target_include_directories(hostile_clients PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(hostile_clients PRIVATE core Boost::boost Threads::Threads)
