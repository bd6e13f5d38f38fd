include(OrvaPrecompiled)

# orva_library(<name> SOURCES <files...> DEPS <targets...> APART <files...>)
# One static library per src/ folder; DEPS is the folder's allowed dependency list, APART the
# files compiled each on its own (see orva_compile_in_batches).
function(orva_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;APART" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  orva_compile_in_batches(${name} SOURCES ${ARG_SOURCES} APART ${ARG_APART})
  orva_precompile_common_headers(${name})
endfunction()

set(ORVA_TEST_BATCH_SIZE 4 CACHE STRING "Test files compiled to one unit")

# A library's small units are compiled several to a unit: they share the same heavy headers and
# template instances, which otherwise cost each unit again. The stream instantiation units
# (streams/) and the files named APART are each one costly instance set and stay apart, so they
# build side by side and no unit of the sanitizer build takes over a minute.
function(orva_compile_in_batches name)
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES;APART" ${ARGN})
  if(NOT ARG_BATCH)
    set(ARG_BATCH 8)
  endif()
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ARG_BATCH})
  list(TRANSFORM ARG_APART PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "/streams/" OR source IN_LIST ARG_APART)
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# CTest starts a test executable once per case. Position-dependent, it has no start-up
# relocations to apply: in the sanitizer build they were hundreds of MB and most of the start.
function(orva_test_executable name)
  target_link_options(${name} PRIVATE -no-pie)
endfunction()

# orva_unit_test(<name> SOURCES <files...> DEPS <targets...> APART <files...>)
# A GoogleTest executable whose cases CTest runs one by one, labelled "unit". Its files are
# compiled a few to a unit, as the libraries' are: parsing GoogleTest and the headers under test
# is most of a test unit's time. APART names files that cannot share a unit (a helper of the same
# name in two files' anonymous namespaces, say).
function(orva_unit_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS;APART" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} orva_test_main GTest::gmock)
  orva_test_executable(${name})
  orva_compile_in_batches(${name} SOURCES ${ARG_SOURCES} APART ${ARG_APART} BATCH ${ORVA_TEST_BATCH_SIZE})
  orva_precompile_common_headers(${name})
  set(labels unit ${ARG_LABELS})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES LABELS "${labels}" TIMEOUT 120
    DISCOVERY_TIMEOUT 60)
endfunction()

# orva_folder_library(<name> DEPS <targets...> APART <files...>): a library of every .cpp below
# the current folder.
function(orva_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;APART" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    orva_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS} APART ${ARG_APART})
  endif()
endfunction()

# orva_folder_tests(<folder> DEPS <targets...> APART <files...>): one test executable, <folder>_tests, of every
# *_test.cpp below the current folder. One per folder rather than per file: each executable
# links the libraries under test again, and linking was a quarter of the sanitizer build.
# CTest still runs every case in a process of its own.
function(orva_folder_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS;LABELS;APART" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    orva_unit_test(${folder}_tests SOURCES ${tests} DEPS ${ARG_DEPS} LABELS ${ARG_LABELS} APART ${ARG_APART})
  endif()
endfunction()
