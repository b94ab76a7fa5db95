# SPDX-License-Identifier: Apache-2.0
"""Fixtures for the agent's integration tests.

One private system bus per session, a fresh daemon simulator per test, and
the agent binary run as a user runs it: through pipes, its exact stdout and
stderr bytes and its exit status collected under time-outs (pytest-timeout).

Environment:
  AGENT            the agent binary (required)
  AGENT_EMULATOR   command prefix, split on spaces (qemu-arm, valgrind ...)
  AGENT_TIME_SCALE factor for every time-out, for slow emulated runs
"""

import functools
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import dbus
import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / 'sim'))
import testbus  # noqa: E402  pylint: disable=wrong-import-position

AGENT = os.environ.get('AGENT', '')
EMULATOR = os.environ.get('AGENT_EMULATOR', '').split()
SCALE = float(os.environ.get('AGENT_TIME_SCALE', '1') or '1')

# Seconds, before scaling.
TEST_TIMEOUT = 30.0
WAIT = 10.0

SIM_IFACE = 'org.zelto.Sim'
AGENT_IFACE = 'org.zelto.Agent'
REJECTED = 'org.zelto.Error.Rejected'
UNKNOWN_METHOD = 'org.freedesktop.DBus.Error.UnknownMethod'
DEVICE = '/org/zelto/hci0/dev_00_11_22_33_44_66'
UUID = '0000110a-0000-1000-8000-00805f9b34fb'

USAGE = b'Usage:\n\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n'
HELP = b'Bluetooth agent ver 4.93\n\n' + USAGE + b'\n'


def scaled(seconds):
    return seconds * SCALE


def deadline(seconds=WAIT):
    return time.monotonic() + scaled(seconds)


def plain(value):
    """A D-Bus value as a plain Python value (paths and strings as str)."""
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def variants(values):
    """Arguments for the simulator, which gives them their D-Bus types; plain
    integers travel as int64 so that any uint32 fits."""
    return dbus.Array([dbus.Int64(v) if type(v) is int else v for v in values],
                      signature='v')


def no_bus_env(tmp_path):
    """An environment whose system bus cannot be reached: whatever the agent
    prints there, it printed before contacting the bus."""
    env = dict(os.environ)
    env['DBUS_SYSTEM_BUS_ADDRESS'] = f'unix:path={tmp_path}/no-bus-here'
    return env


# ---- time-out for every test ----------------------------------------------

def pytest_collection_modifyitems(items):
    """Every test's time-out, its own timeout marker's or TEST_TIMEOUT,
    scaled: pytest-timeout's signal method fails a test that runs longer."""
    for item in items:
        marker = item.get_closest_marker('timeout')
        limit = scaled(marker.args[0] if marker else TEST_TIMEOUT)
        item.add_marker(pytest.mark.timeout(limit, method='signal'), append=False)


# ---- bus -----------------------------------------------------------------

@pytest.fixture(scope='session')
def bus():
    private = testbus.start()
    yield private
    private.stop()


@pytest.fixture(scope='session')
def conn(bus):
    connection = dbus.bus.BusConnection(bus.address)
    yield connection
    connection.close()


@pytest.fixture
def own_bus():
    """A bus of the test's own, for tests that end it."""
    private = testbus.start(export=False)
    yield private
    private.stop()


def bus_driver(connection, interface='org.freedesktop.DBus'):
    obj = connection.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus',
                                introspect=False)
    return dbus.Interface(obj, interface)


# ---- daemon simulator ----------------------------------------------------

class Answer:
    """What the simulator got back from the agent for one call."""

    def __init__(self, raw):
        self.kind = str(raw[0])
        self.error = str(raw[1])
        self.signature = str(raw[2])
        self.args = plain(raw[3])
        self.sent = float(raw[4])
        self.answered = float(raw[5])
        self.elapsed = self.answered - self.sent

    def __repr__(self):
        return (f'Answer({self.kind} {self.error!r} {self.signature!r} {self.args!r} '
                f'after {self.elapsed:.3f} s)')


class Call:
    def __init__(self, raw):
        self.path = str(raw[0])
        self.sender = str(raw[1])
        self.signature = str(raw[2])
        self.args = plain(raw[3])

    def __repr__(self):
        return f'Call({self.path} {self.sender} {self.signature!r} {self.args!r})'


class Sim:
    """A running simulator process and the handle to its control interface."""

    def __init__(self, address, connection, log, agent_timeout=8.0):
        self.simulator = testbus.start_simulator(
            address, log=log, params={'agent_timeout': scaled(agent_timeout)},
            timeout=scaled(WAIT))
        self.connection = connection
        root = connection.get_object(self.simulator.unique, '/', introspect=False)
        self.ctl = dbus.Interface(root, SIM_IFACE)

    def stop(self):
        self.simulator.stop(10)

    # control helpers

    def fail(self, method, name, message):
        self.ctl.SetFailure(method, name, message)

    def set_reply(self, method, signature, args):
        self.ctl.SetReply(method, signature, variants(args))

    def hold(self, method, on=True):
        self.ctl.HoldReplies(method, on)

    def calls(self, method):
        return [Call(c) for c in self.ctl.WaitForCall(method, 0)]

    def wait_calls(self, method, count=1, timeout=WAIT):
        return [Call(c) for c in
                self.ctl.WaitForCall(method, count, timeout=scaled(timeout))]

    def all_calls(self):
        return {m: self.calls(m) for m in
                ('DefaultAdapter', 'FindAdapter', 'RegisterAgent',
                 'UnregisterAgent', 'CreatePairedDevice')}

    def call_agent(self, method, *args, timeout=WAIT + 10):
        return Answer(self.ctl.CallAgent(method, variants(args),
                                         timeout=scaled(timeout)))

    def start_call(self, interface, method, signature, *args):
        return self.ctl.StartAgentCall(interface, method, signature, variants(args))

    def result(self, call_id, timeout=WAIT + 10):
        return Answer(self.ctl.AgentCallResult(call_id, timeout=scaled(timeout)))

    def raw_call(self, interface, method, signature, *args):
        return self.result(self.start_call(interface, method, signature, *args))

    def leave(self, how):
        self.ctl.Leave(how)
        if how == 'exit':
            self.simulator.process.wait(scaled(WAIT))

    def rejoin(self):
        self.ctl.Rejoin()


@pytest.fixture
def sim(bus, conn, tmp_path):
    simulator = Sim(bus.address, conn, tmp_path / 'sim.log')
    yield simulator
    simulator.stop()


# ---- the agent -----------------------------------------------------------

class Agent:
    """The agent binary running with its output collected byte for byte;
    a stream named in closed ('out', 'err') has lost its reader at the start."""

    def __init__(self, args, env=None, closed=()):
        if not AGENT:
            pytest.fail('set AGENT to the agent binary')
        self.command = EMULATOR + [AGENT] + list(args)
        self._cond = threading.Condition()
        self._data = {'out': bytearray(), 'err': bytearray()}
        self._open = 2
        # pylint: disable=consider-using-with
        self.process = subprocess.Popen(
            self.command, env=env, stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.process.pid
        self.default_path = f'/org/zelto/agent_{self.pid}'
        self.status = None
        for key, pipe in (('out', self.process.stdout), ('err', self.process.stderr)):
            if key in closed:
                pipe.close()
                self._open -= 1
            else:
                testbus.follow(pipe, functools.partial(self._collect, key))

    def _collect(self, key, chunk):
        with self._cond:
            if chunk:
                self._data[key] += chunk
            else:
                self._open -= 1
            self._cond.notify_all()

    @property
    def out(self):
        with self._cond:
            return bytes(self._data['out'])

    @property
    def err(self):
        with self._cond:
            return bytes(self._data['err'])

    def wait_output(self, text, stream='out', timeout=WAIT):
        """Waits until the stream holds text; returns the monotonic time it was seen."""
        end = deadline(timeout)
        with self._cond:
            while text not in self._data[stream]:
                left = end - time.monotonic()
                if left <= 0:
                    pytest.fail(f'agent did not write {text!r} on std{stream} in time; '
                                f'so far {bytes(self._data[stream])!r}')
                self._cond.wait(left)
            return time.monotonic()

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout=WAIT):
        """Waits for the exit and the end of both pipes; returns (status, out, err)."""
        try:
            self.status = self.process.wait(scaled(timeout))
        except subprocess.TimeoutExpired:
            self.kill()
            pytest.fail(f'agent did not end within {scaled(timeout):.1f} s; '
                        f'stdout {self.out!r} stderr {self.err!r}')
        end = deadline()
        with self._cond:
            while self._open:
                left = end - time.monotonic()
                if left <= 0:
                    pytest.fail('agent output pipes stayed open')
                self._cond.wait(left)
        return self.status, self.out, self.err

    def send_signal(self, signum):
        self.process.send_signal(signum)

    def stop(self, signum=signal.SIGTERM, timeout=WAIT):
        self.send_signal(signum)
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)


@pytest.fixture
def run_agent():
    """Starts agents; kills whatever is still running when the test ends."""
    started = []

    def start(*args, env=None, closed=()):
        agent = Agent([os.fsencode(a) if isinstance(a, str) else a for a in args], env, closed)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.kill()


@pytest.fixture
def run_to_end(run_agent):
    """Runs an agent that is expected to end by itself; returns (status, out, err)."""
    def run(*args, env=None, timeout=WAIT):
        return run_agent(*args, env=env).wait(timeout)
    return run


def wait_running(agent, sim, method='RegisterAgent', timeout=WAIT):
    """Waits until the agent has made its start-up call and its loop answers
    (its signal handlers are in place by then).

    Returns the recorded start-up call."""
    call = sim.wait_calls(method, 1, timeout)[0]
    try:
        testbus.wait_running(sim.connection, call.sender, scaled(timeout))
    except TimeoutError as e:
        pytest.fail(f'{e}; stderr {agent.err!r}')
    return call


@pytest.fixture
def started(sim, run_agent):
    """Starts an agent and waits until it runs; method is its start-up call
    (CreatePairedDevice for device mode)."""
    def start(*args, method='RegisterAgent', closed=()):
        agent = run_agent(*args, closed=closed)
        wait_running(agent, sim, method)
        return agent
    return start
