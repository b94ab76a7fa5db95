# SPDX-License-Identifier: Apache-2.0
"""Starts the system bus on dbus-broker as a board's init would: the
listening socket at the standard path, handed to dbus-broker-launch as
socket activation hands it (fd 3, LISTEN_FDS, LISTEN_PID), and a log sink of
the board's own at the journal socket's path, which the launcher logs to;
the sink appends what arrives to /run/dbus-broker.log. Returns once the
socket listens, so that a client may connect at once: the launcher, in a
child of its own, accepts it when it is up."""

import os
import socket

JOURNAL = '/run/systemd/journal/socket'
BUS = '/run/dbus/system_bus_socket'
LOG = '/run/dbus-broker.log'

os.makedirs(os.path.dirname(JOURNAL), exist_ok=True)
sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sink.bind(JOURNAL)
if os.fork() == 0:
    with open(LOG, 'ab') as log:
        while True:
            log.write(sink.recv(1 << 16) + b'\n')
            log.flush()
sink.close()

listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(BUS)
os.chmod(BUS, 0o666)  # as the stock daemon leaves it: the policy decides
listener.listen(128)
if os.fork() == 0:
    if listener.fileno() != 3:
        os.dup2(listener.fileno(), 3)
    os.set_inheritable(3, True)  # a socket of Python's is not, nor is dup2 onto itself
    os.environ.update(LISTEN_FDS='1', LISTEN_PID=str(os.getpid()))
    os.execvp('dbus-broker-launch', ['dbus-broker-launch', '--scope', 'system'])
