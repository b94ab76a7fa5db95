# SPDX-License-Identifier: Apache-2.0
"""Start-up failures: each one's exact message and exit status 1, and the
failures the agent lives with (a failed pairing call, a failed
unregistration at shutdown, a slow daemon)."""

import re
import time

import pytest

from conftest import DEVICE, no_bus_env


def test_no_system_bus(run_to_end, tmp_path):
    assert run_to_end('1234', env=no_bus_env(tmp_path)) == (1, b'', b"Can't get on system bus")


# (arguments, daemon failures to set up, exact stderr)
FAILURES = [
    (['1234'], [('DefaultAdapter', 'org.zelto.Error.NoSuchAdapter', 'No adapter is present')],
     b"Can't get default adapter\nNo adapter is present\n"),
    (['-a', 'hci7', '1234'], [],
     b"Can't find adapter hci7\nNo such adapter\n"),
    (['-a', 'hci1', '1234'], [('FindAdapter', 'org.zelto.Error.Failed', 'Adapter went away')],
     b"Can't find adapter hci1\nAdapter went away\n"),
    (['1234'], [('RegisterAgent', 'org.zelto.Error.AlreadyExists', 'Agent already registered')],
     b"Can't register agent\nAgent already registered\n"),
    (['-a', 'hci1', '-p', '/x', '1234'],
     [('RegisterAgent', 'org.zelto.Error.InvalidArguments', 'Invalid capability')],
     b"Can't register agent\nInvalid capability\n"),
    # The daemon's text reaches the console with its control bytes escaped.
    (['1234'], [('RegisterAgent', 'org.zelto.Error.Failed', '\x1b[2J\x1b]0;t\x07 a\nb\x7f\u20ac')],
     b"Can't register agent\n\\x1b[2J\\x1b]0;t\\x07 a\nb\\x7f\xe2\x82\xac\n"),
    (['1234'], [('RegisterAgent', 'org.zelto.Error.Failed', '\x07' * 300)],
     b"Can't register agent\n" + b'\\x07' * 300 + b'\n'),
]


@pytest.mark.parametrize('args, failures, stderr', FAILURES)
def test_daemon_refuses(sim, run_to_end, args, failures, stderr):
    for failure in failures:
        sim.fail(*failure)
    assert run_to_end(*args) == (1, b'', stderr)
    assert sim.calls('UnregisterAgent') == []
    assert sim.calls('CreatePairedDevice') == []


# A reply that does not carry one object path.  The second line is the
# library's own explanation, which may end in a newline of its own.
@pytest.mark.parametrize('args, method, signature, values', [
    (['1234'], 'DefaultAdapter', 's', ['/org/zelto/hci0']),
    (['1234'], 'DefaultAdapter', '', []),
    (['-a', 'hci0', '1234'], 'FindAdapter', 'u', [0]),
    (['-a', 'hci0', '1234', 'AA:BB'], 'FindAdapter', 's', ['hci0']),
])
def test_bad_adapter_reply(sim, run_to_end, args, method, signature, values):
    sim.set_reply(method, signature, values)
    status, out, err = run_to_end(*args)
    assert (status, out) == (1, b'')
    assert re.fullmatch(rb"Can't get reply arguments\n[^\n]+\n\n?", err), err
    assert sim.calls('RegisterAgent') == sim.calls('CreatePairedDevice') == []


@pytest.mark.parametrize('args, first_line', [
    (['1234'], b"Can't get default adapter\n"),
    (['-a', 'hci0', '1234'], b"Can't find adapter hci0\n"),
])
def test_no_daemon_on_the_bus(sim, run_to_end, args, first_line):
    sim.leave('exit')
    status, out, err = run_to_end(*args)
    assert (status, out) == (1, b'')
    # The second line is the bus's own message about the missing name.
    assert re.fullmatch(re.escape(first_line) + rb'[^\n]*org\.zelto[^\n]*\n', err), err


def test_failed_pairing_call_is_left_alone(sim, started):
    """CreatePairedDevice's reply is not waited for, so its error changes nothing."""
    sim.fail('CreatePairedDevice', 'org.zelto.Error.AuthenticationFailed', 'Pairing failed')
    agent = started('1234', 'AA:BB', method='CreatePairedDevice')
    answer = sim.call_agent('RequestPinCode', DEVICE)
    assert (answer.kind, answer.args) == ('reply', ['1234'])
    assert agent.stop() == (0, f'Pincode request for device {DEVICE}\n'.encode(), b'')


def test_slow_daemon_is_waited_for(sim, started):
    """The daemon's answers are awaited as long as the library's default allows (25 s)."""
    sim.ctl.SetDelay('RegisterAgent', 2.0)
    begun = time.monotonic()
    agent = started('1234')
    assert time.monotonic() - begun >= 2.0
    answer = sim.call_agent('RequestPinCode', DEVICE)
    assert (answer.kind, answer.args) == ('reply', ['1234'])
    assert agent.stop() == (0, f'Pincode request for device {DEVICE}\n'.encode(), b'')


def test_failed_unregistration_keeps_status_0(sim, started):
    sim.fail('UnregisterAgent', 'org.zelto.Error.DoesNotExist', 'No such agent')
    agent = started('1234')
    assert agent.stop() == (0, b'', b"Can't unregister agent\nNo such agent\n")
    assert [c.args for c in sim.calls('UnregisterAgent')] == [[agent.default_path]]
