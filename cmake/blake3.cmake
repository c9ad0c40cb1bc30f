# The official BLAKE3 C implementation as Debian ships it inside librust-blake3-dev, built as a
# static library with its x86-64 assembly (without ASM enabled the .S files would be dropped and
# the portable code would run silently).
file(GLOB PB_BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(SORT PB_BLAKE3_DIRS)
list(REVERSE PB_BLAKE3_DIRS)
list(GET PB_BLAKE3_DIRS 0 PB_BLAKE3_DIR)
if(NOT EXISTS ${PB_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found (install librust-blake3-dev)")
endif()
message(STATUS "BLAKE3 C sources: ${PB_BLAKE3_DIR}")

add_library(pb_blake3 STATIC
  ${PB_BLAKE3_DIR}/blake3.c
  ${PB_BLAKE3_DIR}/blake3_dispatch.c
  ${PB_BLAKE3_DIR}/blake3_portable.c
  ${PB_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${PB_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${PB_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${PB_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(pb_blake3 SYSTEM PUBLIC ${PB_BLAKE3_DIR})
# The third-party C code is not held to our warning flags, and UBSan/ASan add nothing useful to
# hand-written assembly dispatch.
target_compile_options(pb_blake3 PRIVATE -w -O3)
