# Warnings apply to our own targets only; sanitizer flags apply to everything we build. Warnings become errors
# only when asked (scripts/test and CI ask), so a new compiler's new warning never stops a user's build.
set(TOVAK_WARNINGS -Wall -Wextra)
if(TOVAK_WERROR)
  list(APPEND TOVAK_WARNINGS -Werror)
endif()

if(TOVAK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TOVAK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TOVAK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TOVAK_SANITIZE must be empty, 'address' or 'thread'")
endif()

# tovak_library(name SOURCES ... [DEPS ...]): a static library of our own code.
function(tovak_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVAK_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# What every suite is compiled with.
function(tovak_test_options target)
  target_compile_options(${target} PRIVATE ${TOVAK_WARNINGS})
  # A suite's debug information is its line tables: a failure or a sanitizer's report names file and line,
  # and the full information took a third of a suite's compile (test_game_window.cpp: 21 s against 13 s).
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  if(NOT TOVAK_SANITIZE STREQUAL "")
    # A suite's own code is light: what it drives (our libraries, OpenCV, FFTW) stays optimised. Instrumented
    # and optimised, a suite took three times as long to compile (31 s against 11 s for the fishing runner's).
    target_compile_options(${target} PRIVATE -O0)
  endif()
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_include_directories(${target} SYSTEM PRIVATE ${OPENCV_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    TOVAK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TOVAK_BINARY_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# GoogleTest's and OpenCV's headers, compiled once for every suite instead of in each of them (the plain
# build's suites and what they link: 628 CPU-seconds against 718). More headers made a larger file for every
# suite to load and gained less.
function(tovak_test_headers)
  add_library(tovak_test_headers OBJECT ${PROJECT_SOURCE_DIR}/tests/support/test_headers.cpp)
  tovak_test_options(tovak_test_headers)
  target_precompile_headers(tovak_test_headers PRIVATE
    <gtest/gtest.h> <opencv2/core.hpp> <filesystem> <thread>)
endfunction()

# tovak_test(file.cpp LABEL unit|integration|e2e [THREADED] [LIBS ...] [DEPENDS ...] [TIMEOUT s] [SHARDS n]):
# one GoogleTest executable per file; DEPENDS names the targets it runs (the program, the game, helpers). A
# long unit suite runs as SHARDS ctest entries "suite:k", each with every n-th case (GoogleTest's sharding),
# so that its parts run side by side instead of one process holding up the end of a pass. Each
# label has a target that builds its suites (unit_tests, integration_tests, e2e_tests); THREADED suites, whose
# code runs threads, also carry the label "threaded" and join the target threaded_tests, so that a sanitizer
# pass builds exactly what it runs.
# Integration and end-to-end suites each run inside a private desktop of their own (scripts/with-desktop: an X
# server and a sound server, chosen by TOVAK_DESKTOP and TOVAK_SOUND), so that any number of them can run side
# by side and each sees only its own windows and sounds; the longest start first.
function(tovak_test file)
  cmake_parse_arguments(A "THREADED" "LABEL;TIMEOUT;SHARDS" "LIBS;DEPENDS" ${ARGN})
  get_filename_component(name ${file} NAME_WE)
  if(NOT TARGET tovak_test_headers)
    tovak_test_headers()
  endif()
  add_executable(${name} ${file})
  tovak_test_options(${name})
  target_precompile_headers(${name} REUSE_FROM tovak_test_headers)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main)
  if(A_DEPENDS)
    add_dependencies(${name} ${A_DEPENDS})
  endif()
  set(long_unit FALSE)
  if(A_LABEL STREQUAL "unit" AND A_TIMEOUT)
    # A long unit suite (it says so with its time-out), which would otherwise start last and run on alone.
    set(long_unit TRUE)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(NOT TOVAK_SANITIZE STREQUAL "")
    # Instrumented code runs slower, and under ASan FFTW's scratch buffers are mapped afresh on every
    # transform (page faults), so the image suites take three to twenty times as long.
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 3")
  endif()
  set(tests ${name})
  if(A_LABEL STREQUAL "unit" AND A_SHARDS)
    set(tests "")
    math(EXPR last "${A_SHARDS} - 1")
    foreach(i RANGE ${last})
      math(EXPR k "${i} + 1")
      add_test(NAME ${name}:${k} COMMAND ${name})
      set_tests_properties(${name}:${k} PROPERTIES
        ENVIRONMENT "GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}" COST ${A_TIMEOUT})
      list(APPEND tests ${name}:${k})
    endforeach()
  elseif(A_LABEL STREQUAL "unit")
    add_test(NAME ${name} COMMAND ${name})
    if(long_unit)
      set_tests_properties(${name} PROPERTIES COST ${A_TIMEOUT})
    endif()
  else()
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-desktop $<TARGET_FILE:${name}>)
    # What ctest orders by before it has timed a run (a fresh clone): the time-out stands for the length.
    set_tests_properties(${name} PROPERTIES COST ${A_TIMEOUT})
  endif()
  set(labels ${A_LABEL})
  set_property(GLOBAL APPEND PROPERTY TOVAK_${A_LABEL}_TESTS ${name})
  if(A_THREADED)
    list(APPEND labels threaded)
    set_property(GLOBAL APPEND PROPERTY TOVAK_THREADED_TESTS ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
endfunction()

# tovak_test_variant(suite name NAME=value...): a suite of tovak_test once more, as "suite@name", in the
# desktop the variables choose (TOVAK_DESKTOP=openbox, TOVAK_SOUND=pipewire: scripts/with-desktop). Labelled
# "variant" alone, so that a pass chosen by label (the sanitizer passes) leaves it out.
function(tovak_test_variant suite variant)
  add_test(NAME ${suite}@${variant} COMMAND ${PROJECT_SOURCE_DIR}/scripts/with-desktop $<TARGET_FILE:${suite}>)
  get_test_property(${suite} TIMEOUT timeout)
  set_tests_properties(${suite}@${variant} PROPERTIES LABELS variant TIMEOUT ${timeout} COST ${timeout}
    ENVIRONMENT "${ARGN}")
endfunction()

# tovak_bench(file.cpp [LIBS ...]): one Google Benchmark program per file.
function(tovak_bench file)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  get_filename_component(name ${file} NAME_WE)
  add_executable(${name} ${file})
  target_compile_options(${name} PRIVATE ${TOVAK_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  target_compile_definitions(${name} PRIVATE TOVAK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
