# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM (hard-float EABI) with Clang, as the platform
# builds its ARM code: everything of arm-linux-gnueabihf.cmake (target, C
# library, binutils, tests under qemu-user) but the compiler.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)

set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER_TARGET ${triple})
# Clang's own tools know every target; the size check and the interface
# test read the files with the cross binutils.
set(CMAKE_NM ${triple}-nm CACHE FILEPATH "")
set(CMAKE_READELF ${triple}-readelf CACHE FILEPATH "")
set(CMAKE_OBJCOPY ${triple}-objcopy CACHE FILEPATH "")
set(CMAKE_STRIP ${triple}-strip CACHE FILEPATH "")
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")
