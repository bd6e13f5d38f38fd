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
  orva_compile_tests_in_batches(${name} SOURCES ${ARG_SOURCES} APART ${ARG_APART} BATCH ${ORVA_TEST_BATCH_SIZE})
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

# The names a test file declares at file scope (types, aliases, constants, functions, macros), each
# as <name>=<file that declares it>, its own and those of the test headers it includes. Two files
# that share a unit must not declare one name twice: their anonymous namespaces become one.
# Clang-format leaves file-scope declarations at the start of a line.
function(_orva_file_scope_names file out)
  set(names "")
  _orva_quoted_include_files(${file} included ${PROJECT_SOURCE_DIR}/tests)
  set(files ${file} ${included})
  foreach(origin IN LISTS files)
    get_property(known GLOBAL PROPERTY _orva_scope_names_${origin} SET)
    if(NOT known)
      file(STRINGS ${origin} lines REGEX "^[A-Za-z_#]")
      set(found "")
      foreach(line IN LISTS lines)
        if(line MATCHES "^(TEST|TYPED_TEST|INSTANTIATE|REGISTER|MATCHER|ACTION|namespace|using namespace|return|#include|#if|#endif|#else|#pragma)")
          continue()
        elseif(line MATCHES "^(struct|class|union|enum|enum class|enum struct)[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
          list(APPEND found ${CMAKE_MATCH_2})
        elseif(line MATCHES "^using[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]*=")
          list(APPEND found ${CMAKE_MATCH_1})
        elseif(line MATCHES "^#define[ \t]+([A-Za-z_][A-Za-z0-9_]*)")
          list(APPEND found ${CMAKE_MATCH_1})
        elseif(line MATCHES "^[^=({;]*[ \t*&]([A-Za-z_][A-Za-z0-9_]*)[ \t]*(\\[[A-Za-z0-9_]*\\])?[ \t]*[={]")
          list(APPEND found ${CMAKE_MATCH_1})
        elseif(line MATCHES "^[A-Za-z_][^=(;]*[ \t*&:]([A-Za-z_][A-Za-z0-9_]*)[ \t]*\\(")
          list(APPEND found ${CMAKE_MATCH_1})
        endif()
      endforeach()
      list(REMOVE_DUPLICATES found)
      list(TRANSFORM found APPEND "=${origin}")
      set_property(GLOBAL PROPERTY _orva_scope_names_${origin} "${found}")
    endif()
    get_property(found GLOBAL PROPERTY _orva_scope_names_${origin})
    list(APPEND names ${found})
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# orva_compile_tests_in_batches(<target> SOURCES <files...> APART <files...> BATCH <n>)
# Test files a few to a unit; a file joins the first unit with room that declares none of its
# file-scope names elsewhere, so test files never clash by sharing a unit and new files need no
# list. APART names files compiled on their own all the same.
function(orva_compile_tests_in_batches name)
  cmake_parse_arguments(ARG "" "BATCH" "SOURCES;APART" ${ARGN})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  list(TRANSFORM ARG_APART PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  set(groups 0)
  foreach(source IN LISTS ARG_SOURCES)
    if(source IN_LIST ARG_APART)
      set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      continue()
    endif()
    _orva_file_scope_names(${source} names)
    set(chosen "")
    set(group 0)
    while(group LESS groups)
      list(LENGTH group_${group}_files size)
      if(size LESS ARG_BATCH)
        set(clash FALSE)
        foreach(entry IN LISTS names)
          string(REGEX REPLACE "=.*" "" declared "${entry}")
          set(same ${group_${group}_names})
          list(FILTER same INCLUDE REGEX "^${declared}=")
          list(REMOVE_ITEM same ${entry})
          if(same)
            set(clash TRUE)
            break()
          endif()
        endforeach()
        if(NOT clash)
          set(chosen ${group})
          break()
        endif()
      endif()
      math(EXPR group "${group} + 1")
    endwhile()
    if(chosen STREQUAL "")
      set(chosen ${groups})
      math(EXPR groups "${groups} + 1")
      set(group_${chosen}_files "")
      set(group_${chosen}_names "")
    endif()
    list(APPEND group_${chosen}_files ${source})
    list(APPEND group_${chosen}_names ${names})
    set_source_files_properties(${source} TARGET_DIRECTORY ${name} PROPERTIES UNITY_GROUP ${name}_${chosen})
  endforeach()
endfunction()
