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
import subprocess
import sys
import threading
import time
from pathlib import Path

import dbus

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / 'sim'))
import testbus  # noqa: E402  pylint: disable=wrong-import-position

PASSKEY = '123456'
DEVICE = '/org/zelto/hci0/dev_00_11_22_33_44_66'
UUID = '0000110a-0000-1000-8000-00805f9b34fb'
WAIT = 10.0

# (method, arguments, the agent's echo, the reply the daemon should get)
REQUESTS = [
    ('RequestPinCode', [DEVICE], f'Pincode request for device {DEVICE}', ('s', [PASSKEY])),
    ('RequestPasskey', [DEVICE], f'Passkey request for device {DEVICE}',
     ('u', [int(PASSKEY)])),
    ('RequestConfirmation', [DEVICE, dbus.UInt32(int(PASSKEY))],
     f'Confirmation request of {PASSKEY} for device {DEVICE}', ('', [])),
    ('Authorize', [DEVICE, UUID], f'Authorizing request for {DEVICE}', ('', [])),
    ('Cancel', [], 'Request canceled', ('', [])),
]

print_lock = threading.Lock()
problems = []


def say(label, text):
    with print_lock:
        sys.stdout.write(f'{label:<15} {text}\n')
        sys.stdout.flush()


def problem(text):
    problems.append(text)
    say('[demo] WRONG', text)


class Lines:
    """Collects a stream's lines, printing each with a label as it arrives:
    a pipe's, or the chunks fed to it."""

    def __init__(self, label, pipe=None, strip_time=False):
        self.label = label
        self.lines = []
        self.rest = b''
        self.cond = threading.Condition()
        self.strip_time = strip_time
        if pipe is not None:
            testbus.follow(pipe, self.feed)

    def feed(self, chunk):
        """Takes the stream's next chunk; b'' is its end."""
        self.rest += chunk
        while b'\n' in self.rest:
            line, self.rest = self.rest.split(b'\n', 1)
            self._add(line.decode(errors='replace'))
        if not chunk and self.rest:
            # A text that ends without a newline.
            self._add(self.rest.decode(errors='replace') + '  (no newline)')

    def _add(self, line):
        if self.strip_time and line[:1].isdigit() and ' ' in line:
            line = line.split(' ', 1)[1]
        say(self.label, line)
        with self.cond:
            self.lines.append(line)
            self.cond.notify_all()

    def wait_for(self, text, timeout=WAIT):
        end = time.monotonic() + timeout
        with self.cond:
            while not any(text in line for line in self.lines):
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


def plain(values):
    return [int(v) if isinstance(v, int) else str(v) for v in values]


def drive(control, agent_out, daemon_log):
    for method, args, echo, (signature, reply) in REQUESTS:
        say('[demo]', f'the daemon sends {method}')
        answer = control.CallAgent(method, dbus.Array(args, signature='v'), timeout=WAIT + 5)
        kind, signature_got, args_got = str(answer[0]), str(answer[2]), plain(answer[3])
        if (kind, signature_got, args_got) != ('reply', signature, reply):
            problem(f'{method}: got {kind} ({signature_got}) {args_got}, '
                    f'expected reply ({signature}) {reply}')
        if not agent_out.wait_for(echo, timeout=2):
            problem(f'{method}: the agent did not print "{echo}"')
        # Only for the order of the printout.
        daemon_log.wait_for(f'agent answered {method}', timeout=2)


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
    simulator = agent = None
    try:
        daemon_log = Lines('[daemon]', strip_time=True)
        simulator = testbus.start_simulator(bus.address, params={'agent_timeout': 10},
                                            output=daemon_log.feed, timeout=WAIT)
        conn = dbus.bus.BusConnection(bus.address)
        control = dbus.Interface(conn.get_object(simulator.unique, '/', introspect=False),
                                 'org.zelto.Sim')

        say('[demo]', f'starting: agent {PASSKEY}')
        agent = subprocess.Popen(  # pylint: disable=consider-using-with
            [binary, PASSKEY], stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        agent_out = Lines('[agent stdout]', agent.stdout)
        agent_err = Lines('[agent stderr]', agent.stderr)
        call = control.WaitForCall('RegisterAgent', 1, timeout=WAIT)[0]
        testbus.wait_running(conn, str(call[1]), WAIT)
        registered = [str(a) for a in call[3]]
        if registered != [f'/org/zelto/agent_{agent.pid}', 'DisplayYesNo']:
            problem(f'RegisterAgent got {registered}')

        drive(control, agent_out, daemon_log)

        say('[demo]', 'the daemon leaves the bus')
        control.Leave('release')
        if not agent_err.wait_for('Agent has been terminated'):
            problem('the agent did not notice the daemon leaving')
        status = agent.wait(WAIT)
        say('[demo]', f'agent ended with status {status}')
        if status != 0:
            problem(f'exit status {status}, expected 0')
        if control.WaitForCall('UnregisterAgent', 0, timeout=WAIT):
            problem('the agent unregistered from a daemon that had left')
    except (dbus.DBusException, TimeoutError, subprocess.TimeoutExpired) as e:
        problem(str(e))
    finally:
        if agent is not None and agent.poll() is None:
            agent.kill()
            agent.wait(WAIT)
        if simulator is not None:
            simulator.stop()
        bus.stop()

    if problems:
        say('[demo]', f'FAILED: {len(problems)} problem(s)')
        return 1
    say('[demo]', f'done: {len(REQUESTS)} requests answered as expected, '
                  'the agent left with status 0 when the daemon did')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
