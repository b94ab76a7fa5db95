# SPDX-License-Identifier: Apache-2.0
"""SIGINT and SIGTERM: the run ends within a loop turn, registered mode
unregisters and device mode does not; before the handlers are in place a
signal, SIGPIPE too, still kills the agent."""

import signal
import time

import pytest

from conftest import scaled

SIGNALS = [signal.SIGINT, signal.SIGTERM]


@pytest.mark.parametrize('signum', SIGNALS, ids=['SIGINT', 'SIGTERM'])
@pytest.mark.parametrize('args, method, unregistered', [
    (['1234'], 'RegisterAgent', True),
    (['-p', '/custom/agent', '-a', 'hci1', '1234'], 'RegisterAgent', True),
    (['1234', 'AA:BB'], 'CreatePairedDevice', False),
])
def test_stop_signal(sim, started, signum, args, method, unregistered):
    agent = started(*args, method=method)
    path = sim.calls(method)[0].args[0 if method == 'RegisterAgent' else 1]
    adapter = sim.calls(method)[0].path
    sent = time.monotonic()
    status = agent.stop(signum)
    took = time.monotonic() - sent
    assert status == (0, b'', b'')
    # One dispatch turn is 500 ms; the rest is slack for the unregistration.
    assert took < scaled(1.5), took
    calls = sim.calls('UnregisterAgent')
    if unregistered:
        assert [(c.path, c.signature, c.args, c.sender) for c in calls] == [
            (adapter, 'o', [path], sim.calls(method)[0].sender)]
    else:
        assert calls == []


@pytest.mark.parametrize('signum', SIGNALS + [signal.SIGPIPE], ids=['SIGINT', 'SIGTERM', 'SIGPIPE'])
def test_signal_during_start_up_kills(sim, run_agent, signum):
    """While RegisterAgent waits for its reply the default actions apply."""
    sim.hold('RegisterAgent')
    agent = run_agent('1234')
    sim.wait_calls('RegisterAgent')
    agent.send_signal(signum)
    assert agent.wait() == (-signum, b'', b'')


@pytest.mark.parametrize('signum', SIGNALS, ids=['SIGINT', 'SIGTERM'])
def test_signal_during_shutdown_changes_nothing(sim, started, signum):
    """A second signal, while UnregisterAgent waits for its reply, is caught too."""
    agent = started('1234')
    sim.hold('UnregisterAgent')
    agent.send_signal(signum)
    sim.wait_calls('UnregisterAgent')
    agent.send_signal(signum)
    sim.hold('UnregisterAgent', False)
    assert agent.wait() == (0, b'', b'')
    assert len(sim.calls('UnregisterAgent')) == 1
