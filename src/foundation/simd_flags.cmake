# Each SIMD back-end is one file built with its own instruction-set flags, so
# the rest of the library stays at the baseline and runs on any CPU of the
# architecture; the files of the other architecture are left out of the build.
set(_simd_dir ${CMAKE_CURRENT_SOURCE_DIR})
set(_simd_x86_sources
  ${_simd_dir}/simd_sse2.cpp
  ${_simd_dir}/simd_avx2.cpp
  ${_simd_dir}/simd_avx512.cpp
  ${_simd_dir}/simd_crc_x86.cpp)
set(_simd_arm_sources
  ${_simd_dir}/simd_neon.cpp
  ${_simd_dir}/simd_crc_arm.cpp)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set_source_files_properties(${_simd_arm_sources} PROPERTIES HEADER_FILE_ONLY ON)
  set_source_files_properties(${_simd_dir}/simd_avx2.cpp PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${_simd_dir}/simd_avx512.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl")
  set_source_files_properties(${_simd_dir}/simd_crc_x86.cpp PROPERTIES COMPILE_OPTIONS "-msse4.2")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set_source_files_properties(${_simd_x86_sources} PROPERTIES HEADER_FILE_ONLY ON)
  set_source_files_properties(${_simd_dir}/simd_crc_arm.cpp PROPERTIES
    COMPILE_OPTIONS "-march=armv8-a+crc")
else()
  set_source_files_properties(${_simd_x86_sources} ${_simd_arm_sources} PROPERTIES
    HEADER_FILE_ONLY ON)
endif()

# xxHash is used header-only. A cross toolchain's sysroot lacks the host's
# copy of the (architecture-independent) header, so give it that one alone
# rather than the whole host include directory.
if(CMAKE_CROSSCOMPILING AND NOT EXISTS ${CMAKE_FIND_ROOT_PATH}/include/xxhash.h
   AND EXISTS /usr/include/xxhash.h)
  set(_simd_xxhash_dir ${CMAKE_BINARY_DIR}/xxhash-include)
  configure_file(/usr/include/xxhash.h ${_simd_xxhash_dir}/xxhash.h COPYONLY)
  target_include_directories(skelda_foundation PRIVATE ${_simd_xxhash_dir})
endif()
