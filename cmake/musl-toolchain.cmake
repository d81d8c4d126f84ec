# A static build against musl (Debian's musl-tools) with the system's g++:
#   cmake -S . -B build-musl -DCMAKE_TOOLCHAIN_FILE=cmake/musl-toolchain.cmake -DCUTOFFRUN_TESTS=OFF
# musl-gcc is a C compiler only. Its specs file serves g++ too, given back
# the C++ headers (templates only: the program links nothing of the C++
# runtime) and the kernel's headers, which musl's include directory lacks;
# libstdc++'s headers ask glibc's version macro, which musl does not define.
# musl 1.2.4 and later declare the *64 names (getdents64, dirent64) only
# under _LARGEFILE64_SOURCE.
set(CMAKE_SYSTEM_NAME Linux)
execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE CUTOFFRUN_MUSL_MACHINE OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${CUTOFFRUN_MUSL_MACHINE}")
execute_process(COMMAND g++ -dumpversion OUTPUT_VARIABLE CUTOFFRUN_GXX_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE)
set(musl_specs /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${musl_specs})
  message(FATAL_ERROR "musl-toolchain.cmake: no ${musl_specs}: apt-get install musl-tools")
endif()
set(kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
file(MAKE_DIRECTORY ${kernel_headers})
foreach(dir linux asm-generic ${CUTOFFRUN_MUSL_MACHINE}/asm)
  get_filename_component(name ${dir} NAME)
  if(NOT EXISTS ${kernel_headers}/${name})
    file(CREATE_LINK /usr/include/${dir} ${kernel_headers}/${name} SYMBOLIC)
  endif()
endforeach()

set(CMAKE_C_COMPILER musl-gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_CXX_FLAGS_INIT "-specs=${musl_specs} -isystem /usr/include/c++/${CUTOFFRUN_GXX_VERSION} \
-isystem /usr/include/${CUTOFFRUN_MUSL_MACHINE}/c++/${CUTOFFRUN_GXX_VERSION} -idirafter \"${kernel_headers}\" \
\"-D__GLIBC_PREREQ(major,minor)=0\" -D_LARGEFILE64_SOURCE")
set(CMAKE_C_FLAGS_INIT "-idirafter \"${kernel_headers}\" -D_LARGEFILE64_SOURCE")
# The C++ flags, the specs among them, are on the link line of the C++ programs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
