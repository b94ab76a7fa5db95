# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh
# The emulated board's commands, for its init, its scenario and the person at
# its shell (/etc/profile reads this file). Each prints what it sent and what
# came back.

uptime() { cut -d ' ' -f 1 /proc/uptime; }

# The daemon simulator as root, its log in /run/zelto.log (root's alone: it
# holds the agent's answers); returns once it owns org.zelto.
start_simulator() {
    (umask 077 && exec python3 -m dbusmock --template /system/share/zelto/zelto_sim.py --system \
        -l /run/zelto.log -p '{"agent_timeout": 30}' </dev/null >/run/zelto.out 2>&1) &
    gdbus wait --system --timeout 60 org.zelto && echo "simulator up at $(uptime) s"
}

# start_agent ARGS: the agent as user agent; its output in /run/agent.out and
# /run/agent.err, its process in $agent.
start_agent() {
    su -s /bin/sh agent -c "exec /system/bin/agent $*" </dev/null >/run/agent.out 2>/run/agent.err &
    agent=$!
}

# sim METHOD ARGS: a call of the simulator's control interface (see
# /system/share/zelto/zelto_sim.py).
sim() {
    method=$1
    shift
    gdbus call --system -t 30 -d org.zelto -o / -m "org.zelto.Sim.$method" "$@"
}

# called METHOD COUNT: once the daemon has COUNT calls of METHOD, how many it
# has, then what the agent wrote on standard error. Each call is listed as
# (adapter path, sender, signature, arguments).
called() {
    echo "$1 calls: $(sim WaitForCall "$1" "$2" | grep -o "'/org/zelto/hci0', ':" | wc -l)"
    cat /run/agent.err
}

# request METHOD ARGS: the daemon's call of the agent, then what the agent
# printed, for example: request RequestPinCode "[<objectpath '/x'>]"
request() {
    seen=$(wc -l </run/agent.out)
    sim CallAgent "$1" "$2"
    [ -n "$answered" ] || {
        answered=yes
        echo "first answer from the agent at $(uptime) s"
    }
    tail -n +$((seen + 1)) /run/agent.out | sed 's/^/agent: /'
}

# ends COMMAND: the agent's run ended by COMMAND (kill -INT "$agent", sim
# Leave exit, ...); its status, its output and the UnregisterAgent calls of
# the daemon, when it is still there.
ends() {
    "$@"
    wait "$agent"
    echo "exit status $?, $(wc -l </run/agent.out) lines on stdout, stderr [$(cat /run/agent.err)]"
    if owner org.zelto >/dev/null; then called UnregisterAgent 0; fi
}

owner() {
    gdbus call --system -d org.freedesktop.DBus -o /org/freedesktop/DBus \
        -m org.freedesktop.DBus.GetNameOwner "$1" 2>/dev/null | cut -d "'" -f 2
}
agent_name() { sim Agent | cut -d "'" -f 2; }
agent_path() { sim Agent | cut -d "'" -f 4; }

# guest DBUS-SEND-ARGS: dbus-send on the system bus as user guest, any
# other local user; member DBUS-SEND-ARGS: as user agent, in the agent's group.
guest() { send_as guest "$@"; }
member() { send_as agent "$@"; }
send_as() {
    user=$1
    shift
    su -s /bin/sh "$user" -c "dbus-send --system $*"
    echo "dbus-send exit status $?"
}

# Who runs the bus (either implementation's processes), the simulator and
# the agent, with their command lines,
# and whether user guest sees each process at all; who may read the
# simulator's log.
users() {
    for pid in $(pidof dbus-daemon dbus-broker-launch dbus-broker) $(pidof python3) $agent; do
        if su -s /bin/sh guest -c "test -e /proc/$pid"; then seen='guest sees it'; else seen='hidden from guest'; fi
        echo "$(stat -c %U /proc/"$pid") runs $(tr -s '\0' ' ' </proc/"$pid"/cmdline)($seen)"
    done
    echo "/run/zelto.log: $(stat -c '%A %U' /run/zelto.log)"
}

# The board's LEDs as its device tree wires them, in GPIO line order: each
# output line's label (its LED's name, given by the LED driver) and level.
leds() { sed -n 's/^ gpio-[0-9]* ([^|]*|\([^ ]*\) *) out \([a-z]*\).*/\1 \2/p' /sys/kernel/debug/gpio; }

# lights LIGHTSCTL-ARGS: lightsctl with the module it finds, then the LEDs'
# brightness and what their GPIO lines do: hi or lo, or blinkN while the
# board's own LED driver blinks the line in rhythm N.
lights() {
    lightsctl "$@"
    leds | {
        lit='' levels=''
        while read -r led level; do
            blinking=$(cat "/sys/class/leds/$led/blinking" 2>/dev/null) || blinking=0
            [ "$blinking" = 0 ] || level=blink$blinking
            lit="$lit $(cat "/sys/class/leds/$led/brightness")" levels="$levels $level"
        done
        echo "LEDs$lit, GPIO$levels"
    }
}

# row STEP EXPECTED COMMAND...: one row of a scenario. The command's output
# is shown and must hold every |-separated part of EXPECTED, and must not
# hold a part that starts with "!". The first failing row sets $failed to
# "STEP: why"; the rows after it are skipped.
row() {
    [ -z "$failed" ] || return 0
    step=$1 rest=$2'|'
    shift 2
    echo "scenario: $step"
    "$@" </dev/null >/run/row.out 2>&1
    sed 's/^/  /' /run/row.out
    while [ -n "$rest" ] && [ -z "$failed" ]; do
        part=${rest%%|*}
        case $part in
            !*) ! grep -qF -- "${part#!}" /run/row.out || failed="$step: \"${part#!}\" in what it printed" ;;
            *) grep -qF -- "$part" /run/row.out || failed="$step: no \"$part\" in what it printed" ;;
        esac
        rest=${rest#*|}
    done
}

# light_steps FILE: a row for each step of the table (lights/tests/
# light-steps.txt), its lights set by lightsctl, and what the board's LEDs
# must then show: each LED's brightness, what the module wrote clamped to
# the LED's max_brightness, and its GPIO line, high when lit; where the LED
# has a blink attribute (the board's own driver), the rhythm last written
# to it, which a brightness of 0 ends; where it has none, the module's log
# line for the first blink write of the step (a process logs its first
# failed open alone). No light's set may fail. Only on this board: it
# drives whatever LEDs it finds.
light_steps() {
    grep -qw ledhal_test_board=1 /proc/cmdline || {
        echo "light_steps: refusing to run: ledhal_test_board=1 is not on the kernel command line," \
            "so this is not the emulated test board, and its LEDs are not ours to drive" >&2
        return 2
    }
    # The module's attributes by its pointers' names, as lightsctl status
    # gives them; what an LED shows, by the LED's name (- as _).
    lightsctl status 2>/dev/null | sed -n 's/^\([A-Z_]*\) \(\/[^:]*\): .*/\1 \2/p' >/run/attributes
    while read -r symbol path; do
        eval "path_$symbol=\$path"
    done </run/attributes
    for led in $(leds | cut -d ' ' -f 1); do
        eval "brightness_$(echo "$led" | tr - _)=0 blink_$(echo "$led" | tr - _)=0"
    done
    while IFS='|' read -r title args writes; do
        case $title in '#'* | '') continue ;; esac
        logged=''
        for write in $writes; do
            eval "path=\$path_${write%%=*}"
            value=${write#*=} led=${path#/sys/class/leds/}
            key=$(echo "${led%%/*}" | tr - _)
            case $path in
                */blink)
                    if [ -e "$path" ]; then
                        eval "blink_$key=\$value"
                    elif [ -z "$logged" ]; then
                        logged="|E/lights: write_int failed to open $path"
                    fi
                    ;;
                *)
                    eval "brightness_$key=\$value"
                    [ "$value" != 0 ] || eval "blink_$key=0"
                    ;;
            esac
        done
        lit='' levels=''
        for led in $(leds | cut -d ' ' -f 1); do
            key=$(echo "$led" | tr - _)
            blink=0
            eval "value=\$brightness_$key blink=\$blink_$key"
            max=$(cat "/sys/class/leds/$led/max_brightness")
            [ "$value" -le "$max" ] || value=$max
            lit="$lit $value"
            if [ "$blink" != 0 ]; then
                levels="$levels blink$blink"
            elif [ "$value" -gt 0 ]; then
                levels="$levels hi"
            else
                levels="$levels lo"
            fi
        done
        # shellcheck disable=SC2086 # the step's options and lights, split as written
        row "lights: $title" "LEDs$lit, GPIO$levels$logged|!: -" lights $args
    done <"$1"
}
