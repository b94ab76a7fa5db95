# SPDX-License-Identifier: Apache-2.0
# Cross build for 32-bit ARM (hard-float EABI) against a board's own sysroot
# instead of this machine's multiarch armhf libraries: everything of
# arm-linux-gnueabihf.cmake but where headers, libraries and pkg-config files
# come from. Set ARM_SYSROOT to a folder holding the board's C library,
# libdbus and their development files; by default the one scripts/setup.sh
# assembles from Debian's armhf packages in its cache.
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux-gnueabihf.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/setup-cache.cmake)

set(ARM_SYSROOT "${SETUP_CACHE_DIR}/sysroot-armhf" CACHE PATH "The board's sysroot")
if(NOT IS_DIRECTORY "${ARM_SYSROOT}/usr/include")
  message(FATAL_ERROR "ARM_SYSROOT (\"${ARM_SYSROOT}\") holds no usr/include: set it to the board's sysroot")
endif()
set(CMAKE_SYSROOT ${ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH ${ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The distribution's wrapper would read the machine's armhf .pc files.
set(PKG_CONFIG_EXECUTABLE pkg-config CACHE FILEPATH "" FORCE)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${ARM_SYSROOT})
set(ENV{PKG_CONFIG_LIBDIR} "${ARM_SYSROOT}/usr/lib/${triple}/pkgconfig:${ARM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
