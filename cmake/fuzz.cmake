# The fuzz build: a separate build folder (scripts/fuzz and scripts/test use build/fuzz) configured
# with clang and -DPB_FUZZ=ON. Every library is compiled there with coverage instrumentation and the
# sanitizers, so libFuzzer sees edges in our code and not only in the target's own file; the fuzz
# targets link libFuzzer's runtime and CTest runs each briefly with a fixed seed. Unit tests and
# benchmarks are left to the main builds. The main (g++) builds keep linking the same targets with
# our replay driver, which runs their committed corpus once.
option(PB_FUZZ "Coverage-guided fuzz build (clang with libFuzzer)" OFF)

if(PB_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "PB_FUZZ needs clang (libFuzzer): configure with -DCMAKE_C_COMPILER=clang "
                        "-DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(PB_SANITIZE)
    message(FATAL_ERROR "PB_FUZZ brings its own sanitizers: configure it without PB_SANITIZE")
  endif()
  add_compile_options($<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=address,undefined,fuzzer-no-link>
                      $<$<COMPILE_LANGUAGE:C,CXX>:-fno-sanitize-recover=undefined>
                      $<$<COMPILE_LANGUAGE:C,CXX>:-fno-omit-frame-pointer>
                      $<$<COMPILE_LANGUAGE:C,CXX>:-g>
                      $<$<COMPILE_LANGUAGE:C,CXX>:-O1>)
  add_link_options(-fsanitize=address,undefined)
  # clang before 16 cannot use libstdc++'s <expected> (see the header): ours comes first.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
    include_directories(BEFORE ${CMAKE_SOURCE_DIR}/fuzz/compat/include)
  endif()
  # g++ accepts GNU statement expressions and a few extensions quietly; clang names them. Noise
  # here would bury the fuzzers' own output.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-gnu-statement-expression>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-unknown-warning-option>)
  # One target builds every fuzzer and nothing else.
  add_custom_target(pb_fuzz_all)
endif()

# scripts/fuzz reads the list of targets from the build folder: one line per target with its name,
# its program and its committed corpus folder, tab-separated.
function(pb_write_fuzz_list)
  get_property(targets GLOBAL PROPERTY PB_FUZZ_TARGETS)
  set(lines "")
  foreach(t ${targets})
    get_target_property(corpus ${t} PB_FUZZ_CORPUS)
    string(APPEND lines "${t}\t$<TARGET_FILE:${t}>\t${corpus}\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.tsv CONTENT "${lines}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL pb_write_fuzz_list)
