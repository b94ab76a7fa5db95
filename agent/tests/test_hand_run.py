# SPDX-License-Identifier: Apache-2.0
"""The hand-run wrapper (sim/testbus.py --sim): a Ctrl-C reaches the command alone."""

import os
import signal
import subprocess
import sys

from conftest import ROOT, SIM_TEMPLATE, deadline, scaled, testbus

# Waits for SIGINT, then asks the simulator through the bus: both must have outlived it.
COMMAND = '''import dbus, signal, sys
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
print('waiting', flush=True)
signal.sigwait({signal.SIGINT})
manager = dbus.Interface(dbus.SystemBus().get_object('org.zelto', '/'), 'org.zelto.Manager')
print(manager.DefaultAdapter(), flush=True)
sys.exit(3)'''


def test_ctrl_c_reaches_the_command_alone():
    # A job of its own, as a shell starts it; the terminal's Ctrl-C is SIGINT to that group.
    wrapper = subprocess.Popen(  # pylint: disable=consider-using-with
        [sys.executable, str(ROOT / 'sim' / 'testbus.py'), '--sim', str(SIM_TEMPLATE), '--',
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
    assert (wrapper.returncode, b'/org/zelto/hci0' in out.splitlines()) == (3, True), err
    assert err.startswith(b'testbus: DBUS_SYSTEM_BUS_ADDRESS=') and err.count(b'\n') == 1, err
