# Toolchain file for the wheels of another Linux processor than the build machine's, used by
# scripts/build-wheel.sh with its zig compilers (CC and CXX, which take the target from
# KMP_ZIG_TARGET). KMP_CROSS_ARCH names the processor (aarch64, x86_64). The environment is read
# again in every try_compile project, so these hold there too.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED ENV{KMP_CROSS_ARCH} OR "$ENV{KMP_CROSS_ARCH}" STREQUAL "")
  message(FATAL_ERROR "zig-cross.cmake needs KMP_CROSS_ARCH, the target processor (aarch64, x86_64)")
endif()
set(CMAKE_SYSTEM_PROCESSOR "$ENV{KMP_CROSS_ARCH}")
