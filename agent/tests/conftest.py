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

import os
import sys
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

class Sim(testbus.Sim):
    """A running simulator and the handle to its control interface, its
    waits scaled as the tests' are."""

    def __init__(self, address, connection, log, agent_timeout=8.0):
        super().__init__(address, connection, log=log, agent_timeout=agent_timeout,
                         scale=SCALE, wait=WAIT)


@pytest.fixture
def sim(bus, conn, tmp_path):
    simulator = Sim(bus.address, conn, tmp_path / 'sim.log')
    yield simulator
    simulator.stop()


# ---- the agent -----------------------------------------------------------

class Agent(testbus.Agent):
    """The built agent, behind AGENT_EMULATOR, with its output collected byte
    for byte; a stream named in closed ('out', 'err') has lost its reader at
    the start."""

    def __init__(self, args, env=None, closed=()):
        if not AGENT:
            pytest.fail('set AGENT to the agent binary')
        super().__init__(EMULATOR + [AGENT] + list(args), env=env, closed=closed, scale=SCALE, wait=WAIT)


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
    (its signal handlers are in place by then). Returns the recorded
    start-up call."""
    try:
        return sim.wait_running(method, timeout)
    except TimeoutError as e:
        pytest.fail(f'{e}; stderr {agent.err!r}')


@pytest.fixture
def started(sim, run_agent):
    """Starts an agent and waits until it runs; method is its start-up call
    (CreatePairedDevice for device mode)."""
    def start(*args, method='RegisterAgent', closed=()):
        agent = run_agent(*args, closed=closed)
        wait_running(agent, sim, method)
        return agent
    return start
