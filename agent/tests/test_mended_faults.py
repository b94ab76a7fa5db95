# SPDX-License-Identifier: Apache-2.0
"""Faults the agent guards against: late echoes on a pipe, a reader of its
output that goes away, object paths that would abort the library, text that
is not UTF-8, and a negative delay."""

import pytest

from conftest import AGENT_IFACE, DEVICE, UNKNOWN_METHOD, UUID, no_bus_env


@pytest.mark.parametrize('method, args, echo', [
    ('RequestPinCode', [DEVICE], f'Pincode request for device {DEVICE}\n'),
    ('RequestConfirmation', [DEVICE, 9], f'Confirmation request of 9 for device {DEVICE}\n'),
    ('Authorize', [DEVICE, UUID], f'Authorizing request for {DEVICE}\n'),
    ('Cancel', [], 'Request canceled\n'),
])
def test_echo_arrives_while_running(sim, started, method, args, echo):
    """Standard output is a pipe here; each echo must come out with its line."""
    agent = started('1234')
    assert sim.call_agent(method, *args).kind == 'reply'
    agent.wait_output(echo.encode(), timeout=2)
    assert agent.running()
    assert agent.stop() == (0, echo.encode(), b'')


@pytest.mark.parametrize('closed, signature, answer', [
    ('out', 'o', ('reply', '')),            # the echo meets the lost reader
    ('err', 's', ('error', UNKNOWN_METHOD)),  # so does the wrong-arguments diagnostic
], ids=['stdout', 'stderr'])
def test_lost_reader_ends_the_run_after_the_request(sim, started, closed, signature, answer):
    """The write raises SIGPIPE; the call is still answered, then the agent
    unregisters and ends with status 0, as on SIGTERM."""
    agent = started('1234', closed=closed)
    reply = sim.raw_call(AGENT_IFACE, 'RequestPinCode', signature, DEVICE)
    assert (reply.kind, reply.error) == answer
    assert agent.wait() == (0, b'', b'')
    assert len(sim.calls('UnregisterAgent')) == 1


# Every check below happens before the bus is contacted: the bus address is
# unreachable, so a later check would print "Can't get on system bus".
@pytest.mark.parametrize('path', [
    'foo', 'a/b', '', '/a//b', '/a/', '/sp ace', '/a-b', '/a.b', '/ä', '//',
])
def test_invalid_path(run_to_end, tmp_path, path):
    env = no_bus_env(tmp_path)
    assert run_to_end('--path', path, '1234', env=env) == (1, b'', b'Invalid path\n')


@pytest.mark.parametrize('path', ['/', '/a', '/A_b/c9/_'])
def test_valid_path(sim, started, path):
    agent = started('-p', path, '1234')
    assert sim.calls('RegisterAgent')[0].args == [path, 'DisplayYesNo']
    assert sim.call_agent('RequestPasskey', DEVICE).args == [1234]
    assert agent.stop()[0] == 0


NOT_UTF8 = [b'\xff', b'caf\xc3', b'\xc0\xaf', b'\xed\xa0\x80', b'\xf4\x90\x80\x80', b'ab\x80']


@pytest.mark.parametrize('text', NOT_UTF8, ids=lambda t: t.hex())
@pytest.mark.parametrize('where, message', [
    ('passkey', b'Invalid passkey\n'),
    ('device', b'Invalid device\n'),
    ('adapter', b'Invalid adapter\n'),
    ('capability', b'Invalid capability\n'),
])
def test_not_utf8(run_to_end, tmp_path, text, where, message):
    args = {
        'passkey': [text],
        'device': ['1234', text],
        'adapter': ['-a', text, '1234'],
        'capability': ['-c', text, '1234'],
    }[where]
    assert run_to_end(*args, env=no_bus_env(tmp_path)) == (1, b'', message)


def test_utf8_passes_unchanged(sim, started):
    text = 'pässkey-€-𝄞'
    agent = started('-c', 'Disp€', text, 'dév', method='CreatePairedDevice')
    assert sim.calls('CreatePairedDevice')[0].args == ['dév', agent.default_path, 'Disp€']
    assert sim.call_agent('RequestPinCode', DEVICE).args == [text]
    assert agent.stop() == (0, f'Pincode request for device {DEVICE}\n'.encode(), b'')


@pytest.mark.parametrize('delay', ['-1', ' -3', '-2147483648', '-1abc'])
def test_negative_delay(run_to_end, tmp_path, delay):
    assert run_to_end('--delay', delay, '1234', env=no_bus_env(tmp_path)) == (
        1, b'', b'Invalid delay\n')


@pytest.mark.parametrize('delay', ['abc', '0', '-0', '', 'x-1'])
def test_delay_read_as_zero(sim, started, delay):
    agent = started(f'--delay={delay}', '1234')
    answer = sim.call_agent('RequestPinCode', DEVICE)
    assert answer.args == ['1234']
    # Exactly the echo: a delay other than 0 would add its waiting line.
    assert agent.stop() == (0, f'Pincode request for device {DEVICE}\n'.encode(), b'')
