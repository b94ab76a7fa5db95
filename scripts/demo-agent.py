# SPDX-License-Identifier: Apache-2.0
"""The pairing agent's whole exchange with the Bluetooth daemon, both sides.

    /usr/bin/python3 scripts/demo-agent.py <path-to-agent-binary>

Starts a private system bus and the daemon simulator, runs the agent
registered with a passkey, lets the daemon send one request of each kind
(PIN code, passkey, confirmation, authorization, cancel), then makes the
daemon leave the bus.  Prints the daemon's log (what it receives and sends)
and the agent's stdout and stderr as they arrive, and ends with status 1 if
anything differs from what the agent should do.
"""

import os
import sys
from pathlib import Path

import dbus

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / 'sim'))
import testbus  # noqa: E402  pylint: disable=wrong-import-position
from testbus import say  # noqa: E402  pylint: disable=wrong-import-position

PASSKEY = '123456'
DEVICE = '/org/zelto/hci0/dev_00_11_22_33_44_66'
UUID = '0000110a-0000-1000-8000-00805f9b34fb'
WAIT = 10.0

# (method, arguments, the agent's echo, the reply the daemon should get)
REQUESTS = [
    ('RequestPinCode', [DEVICE], f'Pincode request for device {DEVICE}', ('s', [PASSKEY])),
    ('RequestPasskey', [DEVICE], f'Passkey request for device {DEVICE}', ('u', [int(PASSKEY)])),
    ('RequestConfirmation', [DEVICE, int(PASSKEY)],
     f'Confirmation request of {PASSKEY} for device {DEVICE}', ('', [])),
    ('Authorize', [DEVICE, UUID], f'Authorizing request for {DEVICE}', ('', [])),
    ('Cancel', [], 'Request canceled', ('', [])),
]

problems = []


def problem(text):
    problems.append(text)
    say('[demo] WRONG', text)


def drive(sim, agent, daemon_log):
    for method, args, echo, reply in REQUESTS:
        say('[demo]', f'the daemon sends {method}')
        answer = sim.call_agent(method, *args)
        if (answer.kind, answer.signature, answer.args) != ('reply',) + reply:
            problem(f'{method}: got {answer}, expected reply {reply}')
        try:
            agent.wait_output(echo.encode(), timeout=2)
            # Only for the order of the printout.
            daemon_log.wait_for(f'agent answered {method}'.encode(), timeout=2)
        except TimeoutError as e:
            problem(f'{method}: {e}')


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    binary = os.path.abspath(argv[1])
    if not os.access(binary, os.X_OK):
        sys.stderr.write(f'demo-agent: {binary} is not an executable\n')
        return 2

    bus = testbus.start()
    say('[demo]', f'private system bus at {bus.address}')
    sim = agent = None
    try:
        conn = dbus.bus.BusConnection(bus.address)
        daemon_log = testbus.Output('[daemon]', strip_time=True)
        sim = testbus.Sim(bus.address, conn, output=daemon_log.feed, agent_timeout=10, wait=WAIT)
        say('[demo]', f'starting: agent {PASSKEY}')
        agent = testbus.Agent([binary, PASSKEY], labels={'out': '[agent stdout]', 'err': '[agent stderr]'},
                              wait=WAIT)
        call = sim.wait_running()
        if call.args != [agent.default_path, 'DisplayYesNo']:
            problem(f'RegisterAgent got {call.args}')

        drive(sim, agent, daemon_log)

        say('[demo]', 'the daemon leaves the bus')
        sim.leave('release')
        status, _, err = agent.wait()
        say('[demo]', f'agent ended with status {status}')
        if (status, err) != (0, b'Agent has been terminated\n'):
            problem(f'exit status {status}, stderr {err!r}; expected 0, "Agent has been terminated"')
        if sim.calls('UnregisterAgent'):
            problem('the agent unregistered from a daemon that had left')
    except (dbus.DBusException, TimeoutError) as e:
        problem(str(e))
    finally:
        if agent is not None:
            agent.kill()
        if sim is not None:
            sim.stop()
        bus.stop()

    if problems:
        say('[demo]', f'FAILED: {len(problems)} problem(s)')
        return 1
    say('[demo]', f'done: {len(REQUESTS)} requests answered as expected, '
                  'the agent left with status 0 when the daemon did')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
