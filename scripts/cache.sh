# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# Where scripts/setup.sh keeps what it fetches, read by set-up, the build
# (cmake/setup-cache.cmake reads the line below), the board and the fresh
# root alike: $PHONE_SYSPARTS_CACHE, else the folder below, outside every
# checkout, so that the ordinary users who run the tests from clones of
# their own find what root fetched once.
# shellcheck disable=SC2034 # for the scripts that read this file
cache=${PHONE_SYSPARTS_CACHE:-/var/cache/phone-sysparts}
