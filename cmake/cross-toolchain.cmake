# Cross-builds with Debian's cross compilers (g++-TRIPLE, libc in
# /usr/TRIPLE), the target named by its GNU triple:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/cross-toolchain.cmake \
#     -DCUTOFFRUN_TRIPLE=aarch64-linux-gnu -DCUTOFFRUN_TESTS=OFF
set(CUTOFFRUN_TRIPLE "" CACHE STRING "GNU triple of the target, e.g. aarch64-linux-gnu")
if(NOT CUTOFFRUN_TRIPLE)
  message(FATAL_ERROR "cross-toolchain.cmake: set -DCUTOFFRUN_TRIPLE=TRIPLE (e.g. aarch64-linux-gnu)")
endif()
# The checks CMake compiles in projects of their own read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CUTOFFRUN_TRIPLE)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${CUTOFFRUN_TRIPLE}")
set(CMAKE_C_COMPILER ${CUTOFFRUN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${CUTOFFRUN_TRIPLE}-g++)

# Libraries and headers from the target's tree only; programs (gzip) from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${CUTOFFRUN_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
