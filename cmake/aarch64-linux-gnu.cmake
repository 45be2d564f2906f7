# Cross-building for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), run under qemu-user.  The C library and the
# compiler's own libraries are the cross toolchain's; every other library
# comes from BIOFILTERS_ARM64_ROOT, a tree of Debian's arm64 packages
# unpacked side by side (scripts/test-aarch64.sh makes one), so nothing
# arm64 has to be installed beside the machine's own packages.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(triple aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${triple}-gcc)
set(CMAKE_CXX_COMPILER ${triple}-g++)

if(NOT BIOFILTERS_ARM64_ROOT AND DEFINED ENV{BIOFILTERS_ARM64_ROOT})
  set(BIOFILTERS_ARM64_ROOT $ENV{BIOFILTERS_ARM64_ROOT})
endif()
if(NOT BIOFILTERS_ARM64_ROOT)
  message(FATAL_ERROR "BIOFILTERS_ARM64_ROOT: the tree of unpacked arm64 packages")
endif()
# try_compile projects see the same tree.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES BIOFILTERS_ARM64_ROOT)

set(CMAKE_FIND_ROOT_PATH ${BIOFILTERS_ARM64_ROOT} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_LIBRARY_ARCHITECTURE ${triple})

# The tree's libraries need libraries of their own (htslib needs curl, and
# curl much else) at link time.
set(arm64_libs ${BIOFILTERS_ARM64_ROOT}/usr/lib/${triple} ${BIOFILTERS_ARM64_ROOT}/lib/${triple})
foreach(dir ${arm64_libs})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
endforeach()

# Tests run under the emulator; the loader and C library are the cross
# toolchain's (QEMU_LD_PREFIX), the other libraries the tree's
# (QEMU_SET_ENV=LD_LIBRARY_PATH=...), both set by the caller's environment.
find_program(QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_AARCH64})
