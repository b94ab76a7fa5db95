# SPDX-License-Identifier: Apache-2.0
# SETUP_CACHE_DIR: where scripts/setup.sh keeps what it fetches, as the
# scripts find it (scripts/cache.sh): $PHONE_SYSPARTS_CACHE, else the
# folder written there.
if(NOT "$ENV{PHONE_SYSPARTS_CACHE}" STREQUAL "")
  set(setup_cache_default "$ENV{PHONE_SYSPARTS_CACHE}")
else()
  file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/../scripts/cache.sh setup_cache_line REGEX "^cache=")
  string(REGEX REPLACE "^cache=\\$\\{PHONE_SYSPARTS_CACHE:-(.*)\\}$" "\\1" setup_cache_default "${setup_cache_line}")
endif()
set(SETUP_CACHE_DIR "${setup_cache_default}" CACHE PATH "Where scripts/setup.sh keeps what it fetches")
