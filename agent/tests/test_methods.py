# SPDX-License-Identifier: Apache-2.0
"""The agent object's six methods as the daemon calls them: answers, echoes,
reject mode, the delay, wrong arguments and calls it must not take."""

import pytest

from conftest import AGENT_IFACE, DEVICE, REJECTED, UNKNOWN_METHOD, UUID

# Seconds, not scaled: an answer that takes this long was delayed, however
# slow the run (an emulated or instrumented answer takes well under 1 s).
LONG_DELAY = 5

# (method, arguments, echo on stdout, reply signature, reply arguments)
ACCEPTED = [
    ('RequestPinCode', [DEVICE], f'Pincode request for device {DEVICE}\n', 's', ['1234']),
    ('RequestPasskey', [DEVICE], f'Passkey request for device {DEVICE}\n', 'u', [1234]),
    ('RequestConfirmation', [DEVICE, 123456],
     f'Confirmation request of 123456 for device {DEVICE}\n', '', []),
    ('RequestConfirmation', [DEVICE, 0], f'Confirmation request of 0 for device {DEVICE}\n',
     '', []),
    ('RequestConfirmation', [DEVICE, 4294967295],
     f'Confirmation request of 4294967295 for device {DEVICE}\n', '', []),
    ('Authorize', [DEVICE, UUID], f'Authorizing request for {DEVICE}\n', '', []),
    ('Cancel', [], 'Request canceled\n', '', []),
]


@pytest.mark.parametrize('mode', ['registered', 'device'])
@pytest.mark.parametrize('method, args, echo, signature, reply', ACCEPTED)
def test_accepted(sim, started, mode, method, args, echo, signature, reply):
    if mode == 'device':
        agent = started('1234', 'AA:BB', method='CreatePairedDevice')
    else:
        agent = started('1234')
    answer = sim.call_agent(method, *args)
    assert (answer.kind, answer.signature, answer.args) == ('reply', signature, reply)
    assert agent.stop() == (0, echo.encode(), b'')


REFUSABLE = [
    ('RequestPinCode', [DEVICE]),
    ('RequestPasskey', [DEVICE]),
    ('RequestConfirmation', [DEVICE, 42]),
    ('Authorize', [DEVICE, UUID]),
]


@pytest.mark.parametrize('method, args', REFUSABLE)
def test_rejected(sim, started, method, args):
    """Refused at once, delay or not, with an empty message and no echo."""
    agent = started('-r', '--delay', str(LONG_DELAY), '1234')
    answer = sim.call_agent(method, *args)
    assert (answer.kind, answer.error, answer.signature, answer.args) == (
        'error', REJECTED, 's', [''])
    assert answer.elapsed < LONG_DELAY
    assert agent.stop() == (0, b'', b'')
    assert len(sim.calls('UnregisterAgent')) == 1


def test_cancel_is_never_rejected(sim, started):
    agent = started('--reject', '1234')
    answer = sim.call_agent('Cancel')
    assert (answer.kind, answer.signature, answer.args) == ('reply', '', [])
    assert agent.stop() == (0, b'Request canceled\n', b'')


@pytest.mark.parametrize('args, method', [
    (['1234'], 'RegisterAgent'),
    (['-r', '1234'], 'RegisterAgent'),
    (['1234', 'AA:BB'], 'CreatePairedDevice'),
])
def test_release_ends_the_run(sim, started, args, method):
    agent = started(*args, method=method)
    answer = sim.call_agent('Release')
    assert (answer.kind, answer.signature, answer.args) == ('reply', '', [])
    assert agent.wait() == (0, b'', b'Agent has been released\n')
    assert sim.calls('UnregisterAgent') == []


@pytest.mark.timeout(20)
@pytest.mark.parametrize('method, args, echo', [
    ('RequestPinCode', [DEVICE], f'Pincode request for device {DEVICE}\n'),
    ('RequestPasskey', [DEVICE], f'Passkey request for device {DEVICE}\n'),
    ('RequestConfirmation', [DEVICE, 7], f'Confirmation request of 7 for device {DEVICE}\n'),
])
def test_delay(sim, started, method, args, echo):
    """The echo and the waiting line come first, the answer a second later."""
    agent = started('--delay', '1', '1234')
    call = sim.start_call(AGENT_IFACE, method,
                          {'RequestConfirmation': 'ou'}.get(method, 'o'), *args)
    expected = (echo + 'Waiting for 1 seconds\n').encode()
    seen = agent.wait_output(expected)
    answer = sim.result(call)
    assert answer.kind == 'reply'
    assert answer.elapsed >= 1.0
    assert seen < answer.answered
    assert agent.stop() == (0, expected, b'')


@pytest.mark.parametrize('method, args, echo', [
    ('Authorize', [DEVICE, UUID], f'Authorizing request for {DEVICE}\n'),
    ('Cancel', [], 'Request canceled\n'),
])
def test_no_delay_for(sim, started, method, args, echo):
    agent = started('-d', str(LONG_DELAY), '1234')
    answer = sim.call_agent(method, *args)
    assert answer.kind == 'reply'
    assert answer.elapsed < LONG_DELAY
    assert agent.stop() == (0, echo.encode(), b'')


# Calls with the wrong arguments: the diagnostic (no newline), no echo, and
# the library's default answer for an unhandled call.
@pytest.mark.parametrize('method, signature, args, diagnostic', [
    ('RequestPinCode', 's', [DEVICE], b'Invalid arguments for RequestPinCode method'),
    ('RequestPinCode', '', [], b'Invalid arguments for RequestPinCode method'),
    ('RequestPasskey', 'u', [5], b'Invalid arguments for RequestPasskey method'),
    ('Authorize', 'o', [DEVICE], b'Invalid arguments for Authorize method'),
    ('Authorize', 'ss', [DEVICE, UUID], b'Invalid arguments for Authorize method'),
    ('RequestConfirmation', 'uo', [5, DEVICE], None),
    ('RequestConfirmation', 'o', [DEVICE], None),
])
def test_wrong_arguments(sim, started, method, signature, args, diagnostic):
    agent = started('1234')
    answer = sim.raw_call(AGENT_IFACE, method, signature, *args)
    assert (answer.kind, answer.error) == ('error', UNKNOWN_METHOD)
    status, out, err = agent.stop()
    assert (status, out) == (0, b'')
    if diagnostic is None:
        # Its wording is free; like its neighbours' it ends without a newline.
        assert err.startswith(b'Invalid arguments') and not err.endswith(b'\n'), err
    else:
        assert err == diagnostic


@pytest.mark.parametrize('interface, signature, args', [
    (AGENT_IFACE, 'os', [DEVICE, 'extra']),           # trailing arguments are ignored
    ('', 'o', [DEVICE]),                              # no interface field
    ('', 'oss', [DEVICE, 'a', 'b']),
])
def test_lenient_forms(sim, started, interface, signature, args):
    agent = started('1234')
    answer = sim.raw_call(interface, 'RequestPinCode', signature, *args)
    assert (answer.kind, answer.signature, answer.args) == ('reply', 's', ['1234'])
    assert agent.stop() == (0, f'Pincode request for device {DEVICE}\n'.encode(), b'')


@pytest.mark.parametrize('interface, method, signature, args', [
    ('org.zelto.Other', 'RequestPinCode', 'o', [DEVICE]),
    ('org.zelto.Other', 'Release', '', []),
    (AGENT_IFACE, 'RequestPin', 'o', [DEVICE]),
    (AGENT_IFACE, 'release', '', []),
    (AGENT_IFACE, 'DisplayPasskey', 'ou', [DEVICE, 5]),
])
def test_not_taken(sim, started, interface, method, signature, args):
    agent = started('1234')
    answer = sim.raw_call(interface, method, signature, *args)
    assert (answer.kind, answer.error) == ('error', UNKNOWN_METHOD)
    # Still running and answering.
    assert sim.call_agent('Cancel').kind == 'reply'
    assert agent.stop() == (0, b'Request canceled\n', b'')
    assert len(sim.calls('UnregisterAgent')) == 1
