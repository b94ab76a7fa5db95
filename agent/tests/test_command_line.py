# SPDX-License-Identifier: Apache-2.0
"""Command line: help and usage, option parsing, positional arguments and
what each choice makes the agent ask of the daemon."""

import signal

import pytest

from conftest import AGENT, HELP, no_bus_env


@pytest.mark.parametrize('args, status', [
    ([], 1),
    (['-r'], 1),                      # options but no passkey
    (['-d', '5', '-a', 'hci0'], 1),
    (['-h'], 0),
    (['--help'], 0),
    (['--he'], 0),                    # unambiguous prefix of a long name
    (['-h', '1234'], 0),
    (['-h', '1234', '00:11:22:33:44:55'], 0),
    (['-r', '-h', '--capabilities', 'x'], 0),   # -h wins over what follows
    (['-h', '-x'], 0),
])
def test_help_and_usage(run_to_end, tmp_path, args, status):
    assert run_to_end(*args, env=no_bus_env(tmp_path)) == (status, HELP, b'')


# getopt_long's own diagnostic is the only output; the bus is never reached.
@pytest.mark.parametrize('args, diagnostic', [
    (['--capabilities', 'x', '1234'], "unrecognized option '--capabilities'"),
    (['--capability=x', '1234'], "unrecognized option '--capability=x'"),
    (['-x', '1234'], "invalid option -- 'x'"),
    (['-d'], "option requires an argument -- 'd'"),
    (['--path'], "option '--path' requires an argument"),
    (['--reject=yes', '1234'], "option '--reject' doesn't allow an argument"),
])
def test_bad_options(run_to_end, tmp_path, args, diagnostic):
    status, out, err = run_to_end(*args, env=no_bus_env(tmp_path))
    assert (status, out) == (1, b'')
    assert err == f'{AGENT}: {diagnostic}\n'.encode()


# (arguments, adapter call, adapter object, start-up call, its arguments);
# "{path}" stands for the default agent path.
MODES = [
    (['1234'], ('DefaultAdapter', []), 'hci0',
     'RegisterAgent', ['{path}', 'DisplayYesNo']),
    (['--capabilites', 'KeyboardOnly', '1234'], ('DefaultAdapter', []), 'hci0',
     'RegisterAgent', ['{path}', 'KeyboardOnly']),
    (['--cap=NoInputNoOutput', '1234'], ('DefaultAdapter', []), 'hci0',
     'RegisterAgent', ['{path}', 'NoInputNoOutput']),
    (['-c', 'DisplayOnly', '1234'], ('DefaultAdapter', []), 'hci0',
     'RegisterAgent', ['{path}', 'DisplayOnly']),
    (['-a', 'hci1', '1234'], ('FindAdapter', ['hci1']), 'hci1',
     'RegisterAgent', ['{path}', 'DisplayYesNo']),
    (['--adapter', '00:11:22:33:44:51', '1234'], ('FindAdapter', ['00:11:22:33:44:51']),
     'hci1', 'RegisterAgent', ['{path}', 'DisplayYesNo']),
    (['--path', '/my/agent_7', '1234'], ('DefaultAdapter', []), 'hci0',
     'RegisterAgent', ['/my/agent_7', 'DisplayYesNo']),
    (['-p', '/', '1234'], ('DefaultAdapter', []), 'hci0',
     'RegisterAgent', ['/', 'DisplayYesNo']),
    (['1234', '00:11:22:33:44:66'], ('DefaultAdapter', []), 'hci0',
     'CreatePairedDevice', ['00:11:22:33:44:66', '{path}', 'DisplayYesNo']),
    (['-a', 'hci1', '-c', 'KeyboardDisplay', '1234', 'AA:BB'], ('FindAdapter', ['hci1']),
     'hci1', 'CreatePairedDevice', ['AA:BB', '{path}', 'KeyboardDisplay']),
    # "+" in the option string: after the passkey nothing is an option.
    (['1234', '-r'], ('DefaultAdapter', []), 'hci0',
     'CreatePairedDevice', ['-r', '{path}', 'DisplayYesNo']),
    (['1234', '-h'], ('DefaultAdapter', []), 'hci0',
     'CreatePairedDevice', ['-h', '{path}', 'DisplayYesNo']),
    (['1234', 'AA:BB', 'ignored', '--more'], ('DefaultAdapter', []), 'hci0',
     'CreatePairedDevice', ['AA:BB', '{path}', 'DisplayYesNo']),
    (['--', '-1234'], ('DefaultAdapter', []), 'hci0',
     'RegisterAgent', ['{path}', 'DisplayYesNo']),
]


@pytest.mark.parametrize('args, lookup, adapter, method, expected', MODES)
def test_what_the_daemon_is_asked(sim, started, args, lookup, adapter, method, expected):
    agent = started(*args, method=method)
    expected = [a.replace('{path}', agent.default_path) for a in expected]
    signature = {'RegisterAgent': 'os', 'CreatePairedDevice': 'sos'}[method]

    calls = sim.all_calls()
    assert [(c.path, c.signature, c.args) for c in calls[lookup[0]]] == [
        ('/', 's' if lookup[1] else '', lookup[1])]
    other = {'DefaultAdapter': 'FindAdapter', 'FindAdapter': 'DefaultAdapter'}[lookup[0]]
    assert calls[other] == []
    assert [(c.path, c.signature, c.args) for c in calls[method]] == [
        (f'/org/zelto/{adapter}', signature, expected)]
    other = {'RegisterAgent': 'CreatePairedDevice',
             'CreatePairedDevice': 'RegisterAgent'}[method]
    assert calls[other] == []
    assert calls['UnregisterAgent'] == []

    # The agent object answers at the path it gave.
    assert sim.call_agent('Cancel').kind == 'reply'
    status, out, err = agent.stop(signal.SIGTERM)
    assert (status, out, err) == (0, b'Request canceled\n', b'')


@pytest.mark.parametrize('args, method, reply', [
    (['1234', '-r'], 'CreatePairedDevice', ('s', ['1234'])),  # -r is the device: no reject
    (['--', '-1234'], 'RegisterAgent', ('s', ['-1234'])),
    (['-d', 'abc', '0042'], 'RegisterAgent', ('s', ['0042'])),  # atoi gives delay 0
    (['-r', '-d', 'abc', '0042'], 'RegisterAgent', None),
])
def test_settings_reach_the_answers(sim, started, args, method, reply):
    agent = started(*args, method=method)
    answer = sim.call_agent('RequestPinCode', '/org/zelto/hci0/dev_1')
    if reply is None:
        assert (answer.kind, answer.error) == ('error', 'org.zelto.Error.Rejected')
        expected_out = b''
    else:
        assert (answer.kind, answer.signature, answer.args) == ('reply', *reply)
        # Exactly the echo: a delay other than 0 would add its waiting line.
        expected_out = b'Pincode request for device /org/zelto/hci0/dev_1\n'
    assert agent.stop() == (0, expected_out, b'')
