add_executable(bench_webui_bundle ${CMAKE_CURRENT_LIST_DIR}/webui_bundle.cpp)
target_include_directories(bench_webui_bundle PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_webui_bundle PRIVATE web ZLIB::ZLIB)
