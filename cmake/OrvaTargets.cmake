# orva_library(<name> SOURCES <files...> DEPS <targets...>)
# One static library per src/ folder; DEPS is the folder's allowed dependency list.
function(orva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# orva_unit_test(<name> SOURCES <files...> DEPS <targets...>)
# A GoogleTest executable whose cases CTest runs one by one, labelled "unit".
function(orva_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orva_test_main GTest::gmock)
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()

# orva_folder_library(<name> DEPS <targets...>): a library of every .cpp below the current folder.
function(orva_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    orva_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  endif()
endfunction()

# orva_folder_tests(<folder> DEPS <targets...>): one test executable per *_test.cpp below the
# current folder, so a fault in one file never stops the others from building.
function(orva_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test IN LISTS tests)
    get_filename_component(stem ${test} NAME_WE)
    orva_unit_test(${folder}_${stem} SOURCES ${test} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS})
  endforeach()
endfunction()
