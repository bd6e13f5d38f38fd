add_executable(bench_files_zip ${CMAKE_CURRENT_LIST_DIR}/files_zip.cpp)
target_include_directories(bench_files_zip PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench_files_zip PRIVATE actions api autodownload orva_sim PkgConfig::LIBZIP)
