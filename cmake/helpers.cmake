# pb_add_library(name SOURCES ... DEPS ...): a static library with include/ as its public headers.
function(pb_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# pb_add_tests(name SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...]): a GoogleTest program whose
# cases CTest runs one by one, so `ctest -j` spreads them over every core.
function(pb_add_tests name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             PB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}")
endfunction()

# pb_add_fuzz(name SOURCES ... DEPS ... [SECONDS s]): a target with LLVMFuzzerTestOneInput, linked
# with our bounded random-and-mutation driver and run by CTest for a fixed time.
function(pb_add_fuzz name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pb_fuzz_driver)
  math(EXPR timeout "${A_SECONDS} * 4 + 60")
  add_test(NAME ${name} COMMAND ${name} --seconds ${A_SECONDS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()

# pb_add_bench(name SOURCES ... DEPS ...): a Google Benchmark program (release build only).
function(pb_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
