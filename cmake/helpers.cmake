include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# pb_add_library(name SOURCES ... DEPS ...): a static library with include/ as its public headers.
function(pb_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# pb_add_tests(name SOURCES ... DEPS ... [TIMEOUT s] [LABELS ...] [SERIAL]): a GoogleTest program whose
# cases CTest runs one by one, so `ctest -j` spreads them over every core.
function(pb_add_tests name)
  cmake_parse_arguments(A "SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE PB_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             PB_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(PB_FUZZ)
    # The fuzz build keeps the target (folders refer to it) but neither builds nor runs it.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  # SERIAL: the tests measure time or memory, so CTest runs them alone. (Listed before LABELS,
  # whose value may be empty.)
  set(serial FALSE)
  if(A_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${A_TIMEOUT} RUN_SERIAL ${serial} LABELS "${A_LABELS}")
endfunction()

# pb_add_fuzz(name SOURCES ... DEPS ... [SECONDS s]): a target with LLVMFuzzerTestOneInput (and
# LLVMFuzzerCustomSeeds, the valid inputs our own encoders build). Its committed corpus lives beside
# its first source, in corpus/<name>/seeds (written by `scripts/fuzz --write-seeds`) and
# corpus/<name>/regressions (every input that once found a fault).
# - Fuzz build (PB_FUZZ, clang): linked with libFuzzer; CTest runs it for SECONDS with a fixed seed
#   from the committed corpus, in a fresh working corpus under the build folder. scripts/fuzz runs
#   it for longer.
# - Main builds (g++): linked with our replay driver; CTest runs every committed input once.
function(pb_add_fuzz name)
  cmake_parse_arguments(A "" "SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SECONDS)
    set(A_SECONDS 5)
  endif()
  list(GET A_SOURCES 0 first)
  get_filename_component(first "${first}" ABSOLUTE)
  get_filename_component(home "${first}" DIRECTORY)
  set(corpus ${home}/corpus/${name})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} pb_fuzz_seeds)
  set_property(GLOBAL APPEND PROPERTY PB_FUZZ_TARGETS ${name})
  set_target_properties(${name} PROPERTIES PB_FUZZ_CORPUS ${corpus})
  if(PB_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(pb_fuzz_all ${name})
    set(work ${CMAKE_BINARY_DIR}/fuzz-ctest/${name})
    math(EXPR timeout "${A_SECONDS} * 3 + 120")
    # -seed fixes the mutation sequence; the time bound keeps CI short on a loaded machine. Only the
    # committed folders that exist are passed (git keeps no empty folder, and libFuzzer stops at a
    # missing one).
    add_test(NAME ${name}
             COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}/corpus' && n=$#; for d in \"$@\"; do [ -d \"$d\" ] && set -- \"$@\" \"$d\"; done; shift $n; exec \"$0\" -seed=1 -max_total_time=${A_SECONDS} -timeout=20 -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix='${work}/' '${work}/corpus' \"$@\""
                     $<TARGET_FILE:${name}> ${corpus}/seeds ${corpus}/regressions)
  else()
    target_link_libraries(${name} PRIVATE pb_fuzz_driver)
    math(EXPR timeout "${A_SECONDS} * 4 + 60")
    add_test(NAME ${name} COMMAND ${name} ${corpus}/seeds ${corpus}/regressions)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz)
endfunction()

# pb_add_bench(name SOURCES ... DEPS ...): a Google Benchmark program (release build only).
function(pb_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
