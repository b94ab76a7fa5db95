# SPDX-License-Identifier: Apache-2.0
'''The emulated board's scenario, run as root by its init: the daemon
simulator as root and the agent from /system as user "agent" (group
bluetooth) on the board's system bus under its stock policy, then the lights
module loaded by the staged lightsctl from its own folder.

One row per step. Prints "scenario: STEP" as each starts, the agent's lines
as "agent: ...", and on the first failure "scenario: FAIL STEP: why", then
exits 1.'''

import os
import pwd
import signal
import subprocess
import sys
import time

import dbus

sys.path.insert(0, '/board')
from testbus import read_line  # noqa: E402  pylint: disable=wrong-import-position

PASSKEY = '123456'
DEVICE = '/org/zelto/hci0/dev_00_11_22_33_44_55'
UUID = '0000110a-0000-1000-8000-00805f9b34fb'
WAIT = 30  # seconds for any one event; everything here is emulated
ACCESS_DENIED = 'org.freedesktop.DBus.Error.AccessDenied'


class Failure(Exception):
    pass


def check(what, seen, expected):
    if seen != expected:
        raise Failure(f'{what} {seen!r}, expected {expected!r}')


def uptime():
    with open('/proc/uptime', encoding='ascii') as f:
        return f.read().split()[0]


def as_user(name):
    '''Popen settings of a login as user name (its own group and the others
    /etc/group gives it).'''
    groups = [line.split(':')[0] for line in open('/etc/group', encoding='ascii')
              if name in line.strip().split(':')[3].split(',')]
    return {'user': name, 'group': name, 'extra_groups': groups}


class Board:
    def __init__(self):
        self.bus = dbus.SystemBus()
        self.sim = self.ctl = self.agent = None
        self.first_answer = True

    def processes(self):
        '''The bus runs as its own user, the simulator as root, the agent as
        the agent's user.'''
        with open('/run/dbus/pid', encoding='ascii') as f:
            bus = int(f.read())
        users = [pwd.getpwuid(os.stat(f'/proc/{pid}').st_uid).pw_name
                 for pid in (bus, self.sim.pid, self.agent.pid)]
        check('users of the bus, the simulator and the agent', users, ['messagebus', 'root', 'agent'])

    # The daemon's side.

    def start_simulator(self):
        self.sim = subprocess.Popen(
            ['python3', '-m', 'dbusmock', '--template', '/system/share/zelto/zelto_sim.py',
             '--system', '-l', '/run/zelto.log', '-p', f'{{"agent_timeout": {WAIT}}}'],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = read_line(self.sim.stdout.fileno(), time.monotonic() + WAIT, 'the simulator')
        unique = line.rpartition(' ')[2]
        print(f'  simulator up as {unique} at {uptime()} s', flush=True)
        self.ctl = dbus.Interface(self.bus.get_object(unique, '/', introspect=False), 'org.zelto.Sim')

    def calls(self, method, count=0):
        return len(self.ctl.WaitForCall(method, count, timeout=WAIT))

    def request(self, method, args, signature, reply, echo):
        args = [dbus.Int64(a) if isinstance(a, int) else a for a in args]
        answer = self.ctl.CallAgent(method, dbus.Array(args, signature='v'), timeout=WAIT)
        if self.first_answer:
            print(f'  first answer from the agent at {uptime()} s', flush=True)
            self.first_answer = False
        check('answer', (str(answer[0]), str(answer[2]), [type(r)(r) for r in answer[3]]),
              ('reply', signature, reply))
        check('agent printed', self.agent_line(self.agent.stdout), echo)

    def release(self):
        answer = self.ctl.CallAgent('Release', dbus.Array([], signature='v'), timeout=WAIT)
        check('answer', str(answer[0]), 'reply')

    def leave(self):
        self.ctl.Leave('exit')
        self.sim.wait(WAIT)

    # The agent's side.

    def start_agent(self, args, method):
        known = self.calls(method)
        self.agent = subprocess.Popen(['/system/bin/agent'] + args, **as_user('agent'),
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        try:
            self.calls(method, known + 1)
        except dbus.exceptions.DBusException as e:
            self.agent.kill()
            raise Failure(f'no {method} call ({e.get_dbus_name()}); the agent exited with '
                          f'{self.agent.wait()}, stderr {self.agent.stderr.read()!r}') from e

    def agent_line(self, stream):
        line = read_line(stream.fileno(), time.monotonic() + WAIT, 'the agent')
        print(f'agent: {line}', flush=True)
        return line

    def agent_ends(self, how, err, unregistered):
        before = self.calls('UnregisterAgent') if self.sim.poll() is None else 0
        how()
        check('exit status', self.agent.wait(WAIT), 0)
        check('agent printed', self.agent.stdout.read().decode(), '')
        rest = self.agent.stderr.read().decode()
        for line in rest.splitlines():
            print(f'agent: {line}', flush=True)
        check('agent printed on stderr', rest, err)
        if self.sim.poll() is None:
            check('UnregisterAgent calls', self.calls('UnregisterAgent') - before, unregistered)

    # Another local user.

    def guest(self, args, status, error=''):
        done = subprocess.run(['dbus-send', '--system'] + args, **as_user('guest'),
                              capture_output=True, text=True, timeout=WAIT, check=False)
        check('guest dbus-send exit status', done.returncode, status)
        if error not in done.stderr:
            raise Failure(f'dbus-send said {done.stderr!r}, expected {error}')
        if error:
            print(f'  {done.stderr.strip()}', flush=True)

    def agent_address(self):
        name, path = self.ctl.Agent()
        return f'--dest={name}', str(path)

    def guest_calls_agent(self):
        dest, path = self.agent_address()
        self.guest(['--print-reply', dest, path, 'org.zelto.Agent.RequestPinCode',
                    f'objpath:{DEVICE}'], 1, ACCESS_DENIED)

    def guest_forges_daemon_exit(self, addressed):
        sim_name = self.agent_address()[0] if addressed else None
        daemon = self.bus.get_name_owner('org.zelto')
        self.guest(['--type=signal'] + ([sim_name] if sim_name else []) +
                   ['/org/freedesktop/DBus', 'org.freedesktop.DBus.NameOwnerChanged',
                    'string:org.zelto', f'string:{daemon}', 'string:'], 0)

    # The lights, through lightsctl and the module it finds by itself.

    def lights(self, args, lit, logged=''):
        done = subprocess.run(['lightsctl'] + args, capture_output=True, text=True,
                              timeout=WAIT, check=False)
        names = [a for a in args if a in ('backlight', 'buttons', 'battery', 'notifications')]
        check('lightsctl printed', (done.returncode, done.stdout, done.stderr[:200]),
              (0, ''.join(f'{n}: 0\n' for n in names), logged))
        seen = ''
        for led in ('lcd-backlight', 'button-backlight', 'amber', 'green'):
            with open(f'/sys/class/leds/{led}/brightness', encoding='ascii') as f:
                seen += f.read().strip()
        check('LEDs lcd, buttons, amber, green', seen, lit)
        print(f'  LEDs {seen}, GPIO lines 4-7 {gpio_levels()}', flush=True)
        check('GPIO lines 4-7', gpio_levels(), ' '.join('hi' if c == '1' else 'lo' for c in lit))


def gpio_levels():
    '''The levels of the LEDs' PL061 lines 4 to 7 as debugfs shows them.'''
    with open('/sys/kernel/debug/gpio', encoding='ascii') as f:
        text = f.read()
    chip = text[text.index('pl061'):]
    base = int(text[:text.index('pl061')].rpartition('GPIOs ')[2].split('-')[0])
    levels = []
    for line in range(base + 4, base + 8):
        entry = chip[chip.index(f' gpio-{line} '):].split('\n')[0]
        levels.append(entry.split(') ')[1].split()[1])
    return ' '.join(levels)


def request(method, args, signature, reply, echo):
    return lambda b: b.request(method, args, signature, reply, echo)


PIN = request('RequestPinCode', [DEVICE], 's', [PASSKEY], f'Pincode request for device {DEVICE}')
PASSKEY_REQUEST = request('RequestPasskey', [DEVICE], 'u', [int(PASSKEY)],
                          f'Passkey request for device {DEVICE}')
BLINK_MISSING = 'E/lights: write_int failed to open /sys/class/leds/amber/blink\n'

ROWS = [
    ('simulator', Board.start_simulator),
    ('agent registers', lambda b: b.start_agent([PASSKEY], 'RegisterAgent')),
    ('users', Board.processes),
    ('PIN request', PIN),
    ('passkey request', PASSKEY_REQUEST),
    ('confirmation request', request('RequestConfirmation', [DEVICE, 987654], '', [],
                                     f'Confirmation request of 987654 for device {DEVICE}')),
    ('authorization request', request('Authorize', [DEVICE, UUID], '', [],
                                      f'Authorizing request for {DEVICE}')),
    ('cancel', request('Cancel', [], '', [], 'Request canceled')),
    ('guest calls the agent', Board.guest_calls_agent),
    ('guest forges the daemon leaving, broadcast', lambda b: b.guest_forges_daemon_exit(False)),
    ('guest forges the daemon leaving, addressed', lambda b: b.guest_forges_daemon_exit(True)),
    ('agent still answers', PIN),
    ('SIGINT', lambda b: b.agent_ends(lambda: b.agent.send_signal(signal.SIGINT), '', 1)),
    ('agent registers again', lambda b: b.start_agent([PASSKEY], 'RegisterAgent')),
    ('PIN request', PIN),
    ('daemon leaves', lambda b: b.agent_ends(b.leave, 'Agent has been terminated\n', 0)),
    ('simulator again', Board.start_simulator),
    ('agent pairs a device', lambda b: b.start_agent([PASSKEY, 'AA:BB:CC:DD:EE:FF'],
                                                     'CreatePairedDevice')),
    ('device mode passkey request', PASSKEY_REQUEST),
    ('daemon releases the agent', lambda b: b.agent_ends(b.release, 'Agent has been released\n', 0)),
    ('lights: backlight white', lambda b: b.lights(['-c', 'ffffffff', 'backlight'], '1000')),
    ('lights: buttons on', lambda b: b.lights(['-c', 'ffffffff', 'buttons'], '1100')),
    ('lights: battery charging (red, steady)', lambda b: b.lights(['-c', 'ffff0000', 'battery'], '1110')),
    ('lights: battery low (red, flashing)',
     lambda b: b.lights(['-c', 'ffff0000', '-f', 'timed', 'battery'], '1110', BLINK_MISSING)),
    ('lights: battery full (green, steady)', lambda b: b.lights(['-c', 'ff00ff00', 'battery'], '1101')),
    ('lights: full, then notification: both lit',
     lambda b: b.lights(['-c', 'ff00ff00', 'battery', '-c', 'ffffffff', '-f', 'hardware', 'notifications'],
                        '1101', BLINK_MISSING)),
    ('lights: all off',
     lambda b: b.lights(['-c', '0', 'battery', '-c', '0', 'notifications', '-c', '0', 'buttons',
                         '-c', '0', 'backlight'], '0000')),
]


def main():
    board = Board()
    for step, action in ROWS:
        print(f'scenario: {step}', flush=True)
        try:
            action(board)
        except (Failure, dbus.exceptions.DBusException, OSError, EOFError, TimeoutError,
                subprocess.SubprocessError) as e:
            print(f'scenario: FAIL {step}: {e}', flush=True)
            return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
