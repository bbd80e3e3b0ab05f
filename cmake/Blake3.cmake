# The official BLAKE3 C implementation, compiled from where Debian installs it
# (librust-blake3-dev). Nothing of it is copied into this repository.
file(GLOB TESS_BLAKE3_DIRS "/usr/share/cargo/registry/blake3-*/c")
list(SORT TESS_BLAKE3_DIRS)
list(POP_BACK TESS_BLAKE3_DIRS TESS_BLAKE3_DIR)
if(NOT TESS_BLAKE3_DIR OR NOT EXISTS "${TESS_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
add_library(blake3 STATIC
  ${TESS_BLAKE3_DIR}/blake3.c
  ${TESS_BLAKE3_DIR}/blake3_dispatch.c
  ${TESS_BLAKE3_DIR}/blake3_portable.c
  ${TESS_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TESS_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TESS_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TESS_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${TESS_BLAKE3_DIR})
# The SIMD kernels are hand-written assembly; runtime dispatch picks one.
set_source_files_properties(
  ${TESS_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${TESS_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${TESS_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${TESS_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S
  PROPERTIES COMPILE_OPTIONS "-Wa,--noexecstack")
target_compile_options(blake3 PRIVATE -w)
