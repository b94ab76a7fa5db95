# SPDX-License-Identifier: Apache-2.0
"""The hand-run wrapper (sim/testbus.py --sim): a Ctrl-C reaches the command alone."""

import os
import signal
import subprocess
import sys

from conftest import ROOT, deadline, scaled, testbus

# Waits for SIGINT, then asks the simulator through the bus: both must have outlived it.
# Each line in one write: the simulator's log lines go to the same pipe, and
# an unbuffered print writes a line's text and its newline apart.
COMMAND = '''import dbus, os, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
os.write(1, b'waiting\\n')
signal.sigwait({signal.SIGINT})
manager = dbus.Interface(dbus.SystemBus().get_object('org.zelto', '/'), 'org.zelto.Manager')
os.write(1, f'{manager.DefaultAdapter()}\\n'.encode())
sys.exit(3)'''


def test_ctrl_c_reaches_the_command_alone():
    # A job of its own, as a shell starts it; the terminal's Ctrl-C is SIGINT to that group.
    wrapper = subprocess.Popen(  # pylint: disable=consider-using-with
        [sys.executable, str(ROOT / 'sim' / 'testbus.py'), '--sim', testbus.SIM_TEMPLATE, '--',
         sys.executable, '-c', COMMAND],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)
    try:
        while testbus.read_line(wrapper.stdout.fileno(), deadline(), 'testbus') != 'waiting':
            pass
        os.killpg(wrapper.pid, signal.SIGINT)
        out, err = wrapper.communicate(timeout=scaled(10))
    finally:
        wrapper.kill()
    # The simulator's log shares this stream, in no set order with the command's lines.
    assert (wrapper.returncode, b'/org/zelto/hci0' in out.splitlines()) == (3, True), (out, err)
    assert err.startswith(b'testbus: DBUS_SYSTEM_BUS_ADDRESS=') and err.count(b'\n') == 1, err
