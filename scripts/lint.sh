#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The lint leg: the house format (clang-format) over every C and C++ file,
# clang-tidy (.clang-tidy) over the deliverables, the platform layer and
# lightsctl, shellcheck and shfmt (.editorconfig) over every shell script,
# flake8 over every Python file and Blueprint's formatter (bpfmt) over every
# Android.bp. Fails when any tool finds anything, after running them all.
# Usage: scripts/lint.sh [BUILDDIR]   (a configured build with
# compile_commands.json; default build/default)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
[ -f "$build/compile_commands.json" ] ||
    {
        echo "lint: $build/compile_commands.json is missing; configure a preset first" >&2
        exit 2
    }

files() { git ls-files -- "$@"; }
# Scripts are known by their first line as well as by their name.
scripts() {
    local file
    while read -r file; do
        case ${file##*/} in
            *."$1") echo "$file" ;;
            *.*) ;;
            *) head -n 1 "$file" | grep -qE "^#!.*$2" && echo "$file" ;;
        esac
    done < <(git ls-files)
}

status=0
check() {
    local name=$1 count=$2
    shift 2
    if "$@"; then
        echo "lint: $name: $count files, nothing found"
    else
        echo "lint: $name found the above" >&2
        status=1
    fi
}

mapfile -t sources < <(files '*.c' '*.cpp' '*.h')
check clang-format ${#sources[@]} clang-format --dry-run --Werror "${sources[@]}"

# One file per process: clang-tidy 14 carries analyzer state from one file
# into the next. Its "N warnings generated" counts the system headers' own.
mapfile -t analysed < <(files 'agent/*.cpp' 'lights/*.cpp' 'platform/liblog/*.cpp' 'lightsctl/*.cpp' |
    grep -v /tests/)
tidy() { # shellcheck disable=SC2317  # called through check(), which shellcheck does not follow
    printf '%s\n' "$@" | xargs -P 2 -n 1 clang-tidy -p "$build" --quiet 2> >(grep -v ' warnings\? generated\.$' >&2)
}
check clang-tidy ${#analysed[@]} tidy "${analysed[@]}"

mapfile -t shell < <(scripts sh 'sh' && files '*.bats')
check shellcheck ${#shell[@]} shellcheck -x "${shell[@]}"
check shfmt ${#shell[@]} shfmt -d "${shell[@]}"

mapfile -t python < <(scripts py python)
check flake8 ${#python[@]} /usr/bin/python3 -m flake8 --max-line-length=120 "${python[@]}"

# bpfmt -d shows what it would change but exits 0 all the same; a file it
# cannot parse fails.
# shellcheck disable=SC2317  # called through check(), which shellcheck does not follow
blueprint() {
    local changes
    changes=$(bpfmt -d "$@") || return 1
    [ -z "$changes" ] || {
        echo "$changes"
        return 1
    }
}
mapfile -t blueprints < <(files '*.bp')
check bpfmt ${#blueprints[@]} blueprint "${blueprints[@]}"

exit $status
