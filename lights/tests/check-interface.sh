#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Fails unless the module exports exactly its eight symbols and needs only
# the log library and libc (or what libc splits off).
# Usage: check-interface.sh NM READELF MODULE
set -eu
nm=$1 readelf=$2 module=$3

exported=$("$nm" -D --defined-only "$module" | awk '{ print $3 }' | sort | tr '\n' ' ')
expected="AMBER_BLINK_FILE AMBER_LED_FILE BUTTON_FILE GREEN_BLINK_FILE GREEN_LED_FILE HMI LCD_BACKLIGHT_FILE init_globals "
if [ "$exported" != "$expected" ]; then
    echo "exported: $exported" >&2
    echo "expected: $expected" >&2
    exit 1
fi

needed=$("$readelf" -d "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "NEEDED: $needed"
case " $needed" in *" liblog.so "*) ;; *)
    echo "liblog.so not needed" >&2
    exit 1
    ;;
esac
for library in $needed; do
    case $library in
        liblog.so | libc.so.* | libpthread.so.* | libdl.so.*) ;;
        *)
            echo "unexpected NEEDED entry: $library" >&2
            exit 1
            ;;
    esac
done
echo "exported: $exported"
