# MQTT publishing against a local mosquitto broker: throughput against bare libmosquitto,
# dispatch-to-subscriber latency of one topic, the offline queue's cap.
add_executable(bench_mqtt ${CMAKE_CURRENT_LIST_DIR}/mqtt_bench.cpp)
target_include_directories(bench_mqtt PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_mqtt PRIVATE remote api core)
