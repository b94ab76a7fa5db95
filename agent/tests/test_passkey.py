# SPDX-License-Identifier: Apache-2.0
"""The passkey as the two requests hand it out: RequestPinCode sends the text
unchanged, RequestPasskey sends what a 32-bit strtoul in base 10 reads from
it, the same on a 64-bit host as on the 32-bit target."""

import os

import pytest

from conftest import AGENT, DEVICE, EMULATOR

# (passkey text, RequestPasskey's number)
NUMBERS = [
    ('1234', 1234),
    ('007', 7),
    ('0', 0),
    ('4294967295', 4294967295),
    ('4294967296', 4294967295),          # beyond 32 bits: the largest value
    ('99999999999999999999', 4294967295),
    ('18446744073709551615', 4294967295),  # fits 64 bits, not 32
    ('-1', 4294967295),                   # a minus sign negates modulo 2^32
    ('-4294967295', 1),
    ('-4294967296', 4294967295),          # out of range before the sign counts
    ('-0', 0),
    ('  +12', 12),                        # leading blanks and a plus sign
    ('\t\n 42', 42),
    ('abc', 0),                           # no digits
    ('', 0),
    ('12abc', 12),                        # stops at the first non-digit
    ('0x1F', 0),                          # base 10 only
    ('1 2', 1),
    ('+-1', 0),
    ('- 1', 0),
    ('１２', 0),                          # digits of another script are not digits
]


@pytest.mark.parametrize('text, number', NUMBERS)
def test_passkey_number_and_text(sim, started, text, number):
    agent = started('--', text)
    passkey = sim.call_agent('RequestPasskey', DEVICE)
    assert (passkey.kind, passkey.signature, passkey.args) == ('reply', 'u', [number])
    pin = sim.call_agent('RequestPinCode', DEVICE)
    assert (pin.kind, pin.signature, pin.args) == ('reply', 's', [text])
    assert agent.stop() == (0, (f'Passkey request for device {DEVICE}\n'
                                f'Pincode request for device {DEVICE}\n').encode(), b'')


@pytest.mark.skipif(bool(EMULATOR), reason="a user-mode emulator's own command line keeps the arguments")
def test_passkey_gone_from_the_command_line(sim, started):
    agent = started('-d', '0', '987654')
    with open(f'/proc/{agent.pid}/cmdline', 'rb') as cmdline:
        assert cmdline.read() == b'\0'.join([AGENT.encode(), b'-d', b'0', bytes(7)])
    pin = sim.call_agent('RequestPinCode', DEVICE)
    assert (pin.kind, pin.args) == ('reply', ['987654'])


@pytest.mark.skipif(os.getuid() == 0, reason="root's own processes' /proc entries are root's anyway")
def test_agent_is_not_dumpable(started):
    """No core file and no debugger of its user: the kernel hands the files
    under /proc/PID of a process that is not dumpable to root."""
    agent = started('987654')
    entry = os.stat(f'/proc/{agent.pid}/mem')
    assert (entry.st_uid, entry.st_gid) == (0, 0)
    assert agent.stop() == (0, b'', b'')
