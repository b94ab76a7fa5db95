# SPDX-License-Identifier: Apache-2.0
# shellcheck shell=sh disable=SC2154  # $agent, $bus: set by init (start_agent, the bus it chose)
# The emulated board's scenario, read by its init once the bus, the daemon
# simulator and the agent run: one row per step (board/commands.sh's row),
# each a command (mostly of board/commands.sh) whose output is shown and
# checked; then the lights rows, the steps of lights/tests/light-steps.txt.
device=/org/zelto/hci0/dev_00_11_22_33_44_55
uuid=0000110a-0000-1000-8000-00805f9b34fb
failed=''

starts() {
    method=$1 count=$2
    shift 2
    start_agent "$@"
    called "$method" "$count"
}

pin() { row "$1" "'s', [<'123456'>]|agent: Pincode request for device $device" request RequestPinCode "[<objectpath '$device'>]"; }
passkey() { row "$1" "'u', [<uint32 123456>]|agent: Passkey request for device $device" request RequestPasskey "[<objectpath '$device'>]"; }
none="'reply', '', '', @av []"

row "agent registers" "RegisterAgent calls: 1" called RegisterAgent 1
row "system and vendor are read-only" "/system/x: Read-only file system|/vendor/x: Read-only file system" sh -c 'touch /system/x; touch /vendor/x'
# Which implementation answers: init's $bus, and the process that runs it.
case $bus in
    daemon) bus_runs='messagebus runs dbus-daemon --system' ;;
    broker) bus_runs='messagebus runs dbus-broker --log' ;;
esac
row "users, the bus on dbus-$bus" "$bus_runs|root runs python3 -m dbusmock|agent runs /system/bin/agent (hidden from guest)|!guest sees it|!123456|/run/zelto.log: -rw------- root" users
pin "PIN request"
passkey "passkey request"
row "confirmation request" "$none|agent: Confirmation request of 987654 for device $device" request RequestConfirmation "[<objectpath '$device'>, <uint32 987654>]"
row "authorization request" "$none|agent: Authorizing request for $device" request Authorize "[<objectpath '$device'>, <'$uuid'>]"
row "cancel" "$none|agent: Request canceled" request Cancel '@av []'
row "guest calls the agent" "org.freedesktop.DBus.Error.AccessDenied|exit status 1" guest --print-reply --dest="$(agent_name)" "$(agent_path)" org.zelto.Agent.RequestPinCode "objpath:$device"
row "agent's group calls another Adapter method" "org.freedesktop.DBus.Error.AccessDenied|exit status 1" member --print-reply --dest=org.zelto /org/zelto/hci0 org.zelto.Adapter.RemoveDevice "objpath:$device"
row "guest forges the daemon leaving, broadcast" "exit status 0" guest --type=signal /org/freedesktop/DBus org.freedesktop.DBus.NameOwnerChanged string:org.zelto "string:$(owner org.zelto)" string:
row "guest forges the daemon leaving, addressed" "exit status 0" guest --type=signal --dest="$(agent_name)" /org/freedesktop/DBus org.freedesktop.DBus.NameOwnerChanged string:org.zelto "string:$(owner org.zelto)" string:
pin "agent still answers"
row "SIGINT" "exit status 0, 6 lines on stdout, stderr []|UnregisterAgent calls: 1" ends kill -INT "$agent"
row "agent registers again" "RegisterAgent calls: 2" starts RegisterAgent 2 123456
pin "PIN request, second run"
row "daemon leaves" "exit status 0, 1 lines on stdout, stderr [Agent has been terminated]" ends sim Leave exit
row "simulator again" "simulator up" start_simulator
row "agent pairs a device" "CreatePairedDevice calls: 1" starts CreatePairedDevice 1 123456 AA:BB:CC:DD:EE:FF
passkey "device mode passkey request"
row "daemon releases the agent" "$none|exit status 0, 1 lines on stdout, stderr [Agent has been released]|UnregisterAgent calls: 0" ends sim CallAgent Release '@av []'
row "lightsctl status" "exit status 0|!not writable|!missing" sh -c 'lightsctl status; echo "exit status $?"'
light_steps /board/light-steps.txt
[ -z "$failed" ]
