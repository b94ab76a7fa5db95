# SPDX-License-Identifier: Apache-2.0
"""The daemon leaving the bus, while the agent runs or starts, ends the run
without unregistration; other
owner changes and notices sent by anyone but the bus driver do not; losing
the bus ends it with 1."""

import os

import dbus
import pytest

from conftest import DEVICE, Sim, wait_running

TERMINATED = b'Agent has been terminated\n'


@pytest.mark.parametrize('how', ['release', 'exit'])
@pytest.mark.parametrize('args, method', [
    (['1234'], 'RegisterAgent'),
    (['1234', 'AA:BB'], 'CreatePairedDevice'),
])
def test_daemon_leaves(sim, started, how, args, method):
    agent = started(*args, method=method)
    sim.leave(how)
    # Had it tried to unregister from a vanished daemon, stderr would say so.
    assert agent.wait() == (0, b'', TERMINATED)
    if how == 'release':
        assert sim.calls('UnregisterAgent') == []


@pytest.mark.parametrize('how', ['release', 'exit'])
@pytest.mark.parametrize('args, method', [
    (['1234'], 'RegisterAgent'),
    (['1234', 'AA:BB'], 'CreatePairedDevice'),
])
def test_daemon_leaves_during_start_up(sim, run_agent, how, args, method):
    """A departure around the answer to the start-up call, before the loop
    runs, is seen all the same."""
    sim.ctl.LeaveOn(method, how)
    assert run_agent(*args).wait() == (0, b'', TERMINATED)
    if how == 'release':
        assert sim.calls('UnregisterAgent') == []


def test_new_owner_is_not_leaving(bus, sim, started):
    """Another process taking over the name is no departure; its letting go is."""
    agent = started('1234')
    taker = dbus.bus.BusConnection(bus.address)
    try:
        assert taker.request_name('org.zelto', dbus.bus.NAME_FLAG_REPLACE_EXISTING) == \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER
        # The simulator still reaches the agent by its unique name, after the
        # owner change has been delivered to it.
        assert sim.call_agent('Cancel').kind == 'reply'
        assert agent.running()
        taker.release_name('org.zelto')
        assert agent.wait() == (0, b'Request canceled\n', TERMINATED)
    finally:
        taker.close()
    assert sim.calls('UnregisterAgent') == []


@pytest.mark.parametrize('args, addressed', [
    (['org.zelto', ':1.0', ''], False),  # broadcast, as the bus driver sends it
    (['org.zelto', ':1.0', ''], True),   # sent to the agent alone: no match rule keeps it out
    (['org.zelto'], False),              # malformed as well
], ids=['broadcast', 'addressed', 'malformed'])
def test_forged_departure_is_ignored(sim, started, conn, args, addressed):
    """Any client may send signals; a departure notice from one that is not the
    bus driver leaves the agent running, silent and registered."""
    agent = started('1234')
    notice = dbus.lowlevel.SignalMessage('/org/freedesktop/DBus', 'org.freedesktop.DBus',
                                         'NameOwnerChanged')
    notice.append(*args, signature='s' * len(args))
    if addressed:
        notice.set_destination(sim.calls('RegisterAgent')[0].sender)
        notice.set_sender('org.freedesktop.DBus')  # the bus writes the true sender over it
    conn.send_message(notice)
    conn.flush()
    # Messages from one sender arrive in order; the simulator's call comes
    # after the notice has been dispatched.
    assert sim.call_agent('Cancel').kind == 'reply'
    assert agent.stop() == (0, b'Request canceled\n', b'')
    assert len(sim.calls('UnregisterAgent')) == 1


def test_lost_bus_ends_with_status_1(own_bus, tmp_path, run_agent):
    connection = dbus.bus.BusConnection(own_bus.address)
    simulator = Sim(own_bus.address, connection, tmp_path / 'sim.log')
    try:
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=own_bus.address)
        agent = run_agent('1234', env=env)
        wait_running(agent, simulator)
        assert simulator.call_agent('RequestPinCode', DEVICE).args == ['1234']
        own_bus.kill()
        # The echo made before the loss is still delivered.
        assert agent.wait() == (1, f'Pincode request for device {DEVICE}\n'.encode(), b'')
    finally:
        simulator.stop()
        connection.close()
