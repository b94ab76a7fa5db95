# SPDX-License-Identifier: Apache-2.0
"""Hostile command lines: very long and empty arguments, bytes that are not
UTF-8, "--" and a lone "-", repeated and clustered options, options after the
passkey. Every one ends in a defined exit status with a defined message (an
exact comparison of the status also rules out death by a signal), or runs
as an agent with exactly what was given."""

import pytest

from conftest import AGENT, DEVICE, HELP, no_bus_env

# Below the kernel's limit for one argument (128 KiB).
LONG = 100_000
NO_BUS = b"Can't get on system bus"


# Settled before the bus is contacted (it is unreachable here): by the
# usage, a check of an option, or the bus step itself for what was accepted.
@pytest.mark.parametrize('args, status, out, err', [
    (['--'], 1, HELP, b''),                          # "--" alone leaves no passkey
    (['-r', '-d', '3', '--'], 1, HELP, b''),
    (['-rd', '1234'], 1, HELP, b''),                 # -d takes the passkey as its argument
    (['-h', '-h'], 0, HELP, b''),
    (['-rh', 'x' * LONG], 0, HELP, b''),
    (['-p', '/ok', '-p', 'bad', '1234'], 1, b'', b'Invalid path\n'),   # each repeat is checked
    (['-p', 'bad', '-p', '/ok', '1234'], 1, b'', b'Invalid path\n'),
    (['-d', '1', '-d', '-1', '1234'], 1, b'', b'Invalid delay\n'),
    (['--path=', '1234'], 1, b'', b'Invalid path\n'),
    (['-p', '/' + 'a/' * (LONG // 2), '1234'], 1, b'', b'Invalid path\n'),  # ends in "/"
    (['-p', b'/\xff', '1234'], 1, b'', b'Invalid path\n'),
    (['-c', b'ok', '-c', b'\xc3', '1234'], 1, b'', b'Invalid capability\n'),
    # Accepted: the next thing that can go wrong is the bus.
    ([''], 1, b'', NO_BUS),
    (['-'], 1, b'', NO_BUS),
    (['--', '--'], 1, b'', NO_BUS),
    (['x' * LONG], 1, b'', NO_BUS),
    (['-rrr', '-r', '1234'], 1, b'', NO_BUS),
    (['-d', b'\xff', '1234'], 1, b'', NO_BUS),       # no digits: delay 0
    (['-a', 'A' * LONG, '-c', 'C' * LONG, '-p', '/' + 'p' * LONG, 'k' * LONG, 'D' * LONG],
     1, b'', NO_BUS),
    (['1234'] + ['more'] * 5000, 1, b'', NO_BUS),
])
def test_settled_before_the_bus(run_to_end, tmp_path, args, status, out, err):
    assert run_to_end(*args, env=no_bus_env(tmp_path)) == (status, out, err)


# getopt_long's diagnostic alone, status 1.
@pytest.mark.parametrize('args, diagnostic', [
    (['--' + 'x' * LONG, '1234'], b"unrecognized option '--" + b'x' * LONG + b"'"),
    ([b'--\xff', '1234'], b"unrecognized option '--\xff'"),
    ([b'-\xff', '1234'], b"invalid option -- '\xff'"),
    (['-=', '1234'], b"invalid option -- '='"),
    (['---', '1234'], b"unrecognized option '---'"),
    (['--=x', '1234'], b"option '--=x' is ambiguous; possibilities: '--adapter' '--path' "
                       b"'--capabilites' '--delay' '--reject' '--help'"),
    (['-r', '-a'], b"option requires an argument -- 'a'"),
    (['-c'], b"option requires an argument -- 'c'"),
], ids=['long', 'long-not-utf8', 'short-not-utf8', 'equals', 'three-dashes', 'empty-prefix',
        'missing-a', 'missing-c'])
def test_rejected_by_getopt(run_to_end, tmp_path, args, diagnostic):
    assert run_to_end(*args, env=no_bus_env(tmp_path)) == (
        1, b'', AGENT.encode() + b': ' + diagnostic + b'\n')


# A delay int cannot hold is refused, not wrapped into some other delay
# (atoi would make 4294967297 one second on a 64-bit long).
@pytest.mark.parametrize('delay', ['2147483648', '4294967296', '4294967297', '99999999999999999999',
                                   '-99999999999999999999'])
def test_delay_beyond_int(run_to_end, tmp_path, delay):
    assert run_to_end('--delay', delay, '1234', env=no_bus_env(tmp_path)) == (
        1, b'', b'Invalid delay\n')


# Runs as an agent with exactly what it was given: (arguments, start-up
# call, its arguments with "{path}" for the default agent path, the
# RequestPinCode answer or None when rejected).
ACCEPTED = [
    ([''], 'RegisterAgent', ['{path}', 'DisplayYesNo'], ''),
    (['-'], 'RegisterAgent', ['{path}', 'DisplayYesNo'], '-'),
    (['--', '--'], 'RegisterAgent', ['{path}', 'DisplayYesNo'], '--'),
    (['--', '-h'], 'RegisterAgent', ['{path}', 'DisplayYesNo'], '-h'),
    (['p' * LONG], 'RegisterAgent', ['{path}', 'DisplayYesNo'], 'p' * LONG),
    (['12\n34\t'], 'RegisterAgent', ['{path}', 'DisplayYesNo'], '12\n34\t'),
    (['-c', '', '1234'], 'RegisterAgent', ['{path}', ''], '1234'),
    (['-c', 'A', '-c', 'B', '1234'], 'RegisterAgent', ['{path}', 'B'], '1234'),
    (['-p', '/a', '-p', '/b', '1234'], 'RegisterAgent', ['/b', 'DisplayYesNo'], '1234'),
    (['-p', '/' + 'a' * LONG, '1234'], 'RegisterAgent', ['/' + 'a' * LONG, 'DisplayYesNo'], '1234'),
    (['-d', '5', '-d', '0', '1234'], 'RegisterAgent', ['{path}', 'DisplayYesNo'], '1234'),
    (['-r', '-r', '--reject', '1234'], 'RegisterAgent', ['{path}', 'DisplayYesNo'], None),
    (['1234', ''], 'CreatePairedDevice', ['', '{path}', 'DisplayYesNo'], '1234'),
    (['1234', '-'], 'CreatePairedDevice', ['-', '{path}', 'DisplayYesNo'], '1234'),
    (['1234', '--path', '/x'], 'CreatePairedDevice', ['--path', '{path}', 'DisplayYesNo'], '1234'),
    (['1234', '-d', '5'], 'CreatePairedDevice', ['-d', '{path}', 'DisplayYesNo'], '1234'),
    (['1234', '--', '-r'], 'CreatePairedDevice', ['--', '{path}', 'DisplayYesNo'], '1234'),
    (['-c', 'C' * LONG, '1234', 'D' * LONG], 'CreatePairedDevice',
     ['D' * LONG, '{path}', 'C' * LONG], '1234'),
    (['1234', 'AA:BB'] + ['-r'] * 5000, 'CreatePairedDevice',
     ['AA:BB', '{path}', 'DisplayYesNo'], '1234'),
]


@pytest.mark.timeout(60)
@pytest.mark.parametrize('args, method, expected, pin', ACCEPTED)
def test_runs_with_what_it_was_given(sim, started, args, method, expected, pin):
    agent = started(*args, method=method)
    expected = [a.replace('{path}', agent.default_path) if a == '{path}' else a for a in expected]
    assert [c.args for c in sim.calls(method)] == [expected]

    answer = sim.call_agent('RequestPinCode', DEVICE)
    if pin is None:
        assert (answer.kind, answer.error) == ('error', 'org.zelto.Error.Rejected')
        echo = b''
    else:
        assert (answer.kind, answer.signature, answer.args) == ('reply', 's', [pin])
        echo = f'Pincode request for device {DEVICE}\n'.encode()
    assert agent.stop() == (0, echo, b'')


@pytest.mark.parametrize('pattern', ['', ' ', 'A' * LONG, 'hci0\n'], ids=['empty', 'blank', 'long', 'newline'])
def test_unknown_adapter_pattern(sim, run_to_end, pattern):
    assert run_to_end('-a', pattern, '1234') == (
        1, b'', b"Can't find adapter " + pattern.encode() + b'\nNo such adapter\n')
    assert [c.args for c in sim.calls('FindAdapter')] == [[pattern]]
    assert sim.calls('RegisterAgent') == []
