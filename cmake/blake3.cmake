# BLAKE3 from the official C implementation as Debian ships it: the library where the release has
# one (libblake3-dev), else the C sources inside the Rust crate (librust-blake3-dev), compiled here
# with their SIMD variants and runtime dispatch.
find_path(BLAKE3_SYSTEM_INCLUDE blake3.h)
find_library(BLAKE3_SYSTEM_LIB blake3)
if(BLAKE3_SYSTEM_INCLUDE AND BLAKE3_SYSTEM_LIB AND NOT ZIRM_FUZZ)
  add_library(zirm_blake3 INTERFACE)
  target_include_directories(zirm_blake3 INTERFACE ${BLAKE3_SYSTEM_INCLUDE})
  target_link_libraries(zirm_blake3 INTERFACE ${BLAKE3_SYSTEM_LIB})
  message(STATUS "BLAKE3: system library ${BLAKE3_SYSTEM_LIB}")
  return()
endif()

file(GLOB BLAKE3_SOURCE_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT BLAKE3_SOURCE_DIRS)
list(LENGTH BLAKE3_SOURCE_DIRS n)
if(n EQUAL 0)
  message(FATAL_ERROR "BLAKE3 C sources not found: install libblake3-dev or librust-blake3-dev")
endif()
math(EXPR last "${n} - 1")
list(GET BLAKE3_SOURCE_DIRS ${last} B3)
message(STATUS "BLAKE3: C sources in ${B3}")

set(B3_SOURCES ${B3}/blake3.c ${B3}/blake3_dispatch.c ${B3}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64|amd64")
  list(APPEND B3_SOURCES
    ${B3}/blake3_sse2_x86-64_unix.S ${B3}/blake3_sse41_x86-64_unix.S
    ${B3}/blake3_avx2_x86-64_unix.S ${B3}/blake3_avx512_x86-64_unix.S)
  set(B3_DEFS "")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  list(APPEND B3_SOURCES ${B3}/blake3_neon.c)
  set(B3_DEFS BLAKE3_USE_NEON=1)
else()
  set(B3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(zirm_blake3 STATIC ${B3_SOURCES})
target_include_directories(zirm_blake3 PUBLIC ${B3})
target_compile_definitions(zirm_blake3 PRIVATE ${B3_DEFS})
# Compiled here, the library's internal compression entry points (blake3_impl.h) are ours to call:
# the batched hash runs the chunks of many inputs side by side through them.
target_compile_definitions(zirm_blake3 INTERFACE ZIRM_BLAKE3_INTERNALS=1)
set_target_properties(zirm_blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
