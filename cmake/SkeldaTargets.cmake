# Each library's folder, one "<library> <folder under src>" a line, for the library-graph test,
# which checks that a file includes only headers of libraries its own library links.
set(SKELDA_LIBRARY_FOLDERS_FILE ${CMAKE_BINARY_DIR}/skelda_library_folders.txt)
file(WRITE ${SKELDA_LIBRARY_FOLDERS_FILE} "")

# One static library per source folder; every .cpp in the folder belongs to it
# unless listed in EXCLUDE (program entry points).
function(skelda_folder_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;DEPS;SOURCES" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  file(APPEND ${SKELDA_LIBRARY_FOLDERS_FILE} "${name} ${folder}\n")
  if(ARG_SOURCES)
    set(sources "")
    foreach(s ${ARG_SOURCES})
      if(EXISTS ${s})
        list(APPEND sources ${s})
      endif()
    endforeach()
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Every tests/<folder>/*_test.cpp keeps its own CTest entry, "<prefix>_<stem>", labelled "unit", in
# its own process; the folder's files are linked into one program, "<prefix>_tests", that runs
# one file's tests when given --test-file=<stem>, so a build links GoogleTest and the libraries
# once per folder instead of once per file. OPTIMIZED names the files (by stem) whose own code
# is optimised (-O1): those whose reference models run long enough that unoptimised under the
# sanitizers they take minutes. SEPARATE names the files that replace a function of the
# whole program (an allocator, a libc call): each gets a program of its own, "<prefix>_<stem>".
function(skelda_unit_tests prefix)
  cmake_parse_arguments(ARG "" "" "LIBS;OPTIMIZED;SEPARATE" ${ARGN})
  # The test's own code is built for compile time, which is most of a build's: the code under
  # test comes from the libraries at the build's own level. Unoptimised test code compiles in
  # two thirds of the time and runs fast enough even under the sanitizers; under an emulator
  # (a cross build) it would run several times longer, so there it stays at -O1.
  set(_skelda_test_code_level "")
  if(SKELDA_SANITIZE OR (CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT CMAKE_CROSSCOMPILING))
    set(_skelda_test_code_level -O0)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(_skelda_test_code_level -O1)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  set(shared "")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    if(stem IN_LIST ARG_SEPARATE)
      _skelda_unit_program(${prefix}_${stem} ${src})
      set(exe ${prefix}_${stem})
    else()
      list(APPEND shared ${src})
      set(exe ${prefix}_tests)
    endif()
    if(_skelda_test_code_level STREQUAL "-O0" AND stem IN_LIST ARG_OPTIMIZED)
      set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS -O1 SKIP_PRECOMPILE_HEADERS ON)
    endif()
    add_test(NAME ${prefix}_${stem} COMMAND ${exe} --test-file=${stem})
    set_tests_properties(${prefix}_${stem} PROPERTIES LABELS unit TIMEOUT 600)
    foreach(entry ${skelda_unit_test_costs})
      if(entry MATCHES "^${prefix}_${stem}:([0-9]+)$")
        set_tests_properties(${prefix}_${stem} PROPERTIES COST ${CMAKE_MATCH_1})
      endif()
    endforeach()
  endforeach()
  if(shared)
    _skelda_unit_program(${prefix}_tests ${shared})
  endif()
endfunction()

# One test program of SOURCES with the folder's LIBS (from the caller's scope). Every program
# shares one entry point object and one precompiled GoogleTest: its headers are a fifth of a
# test file's compile time, and every test file is compiled with the same flags.
function(_skelda_unit_program exe)
  if(NOT TARGET skelda_test_main)
    add_library(skelda_test_main OBJECT ${PROJECT_SOURCE_DIR}/tests/test_file_main.cpp)
    target_link_libraries(skelda_test_main PUBLIC GTest::gmock GTest::gtest Threads::Threads)
    target_compile_options(skelda_test_main PRIVATE ${_skelda_test_code_level})
    target_precompile_headers(skelda_test_main PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  add_executable(${exe} ${ARGN})
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE skelda_test_main ${ARG_LIBS} GTest::gmock GTest::gtest Threads::Threads)
  target_compile_options(${exe} PRIVATE ${_skelda_test_code_level})
  target_precompile_headers(${exe} REUSE_FROM skelda_test_main)
endfunction()
