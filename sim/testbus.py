# SPDX-License-Identifier: Apache-2.0
"""A private D-Bus system bus for tests and hand runs.

As a module:

    bus = testbus.start()        # exports DBUS_SYSTEM_BUS_ADDRESS
    simulator = testbus.start_simulator(bus.address)   # sim/zelto_sim.py, ready
    testbus.wait_running(connection, sender)     # an agent's loop runs
    ...
    simulator.stop()
    bus.stop()

By hand, run a command with a private system bus of its own, and with
--sim the simulator (sim/zelto_sim.py, or a changed copy) on it, its log on
standard output:

    /usr/bin/python3 sim/testbus.py -- sh -c 'echo $DBUS_SYSTEM_BUS_ADDRESS'
    /usr/bin/python3 sim/testbus.py --sim sim/zelto_sim.py -- build/default/agent/agent 1234

The command starts once the simulator is ready ("org.zelto simulator
ready on ..."). Ctrl-C reaches the command alone: it stays in the
terminal's foreground process group, the bus and the simulator run in
process groups of their own. When the command ends, the simulator and the
bus are stopped and the wrapper exits with the command's status (128 + N
when signal N ended it).

The bus has its own configuration in a temporary folder: system type, a unix
socket in that folder, EXTERNAL authentication and a policy that allows
everything (the Debug.Stats interface included, which tests use to see a
client's match rules).  The machine's own bus is never touched.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import dbus

DBUS_DAEMON = shutil.which('dbus-daemon') or '/usr/bin/dbus-daemon'
SIM_TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'zelto_sim.py')
# The simulator's first line, followed by its unique name.
READY = 'org.zelto simulator ready on '

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow send_destination="org.freedesktop.DBus"
           send_interface="org.freedesktop.DBus.Debug.Stats"/>
  </policy>
</busconfig>
"""


def read_line(fd, deadline, what):
    """The next line read from fd, without its newline, before the monotonic
    deadline. One byte at a time, so that nothing after the line is taken
    from the pipe. Raises TimeoutError, or EOFError when fd closes first."""
    data = b''
    while not data.endswith(b'\n'):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError(f'{what} printed no whole line in time; so far {data!r}')
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 1)
            if not chunk:
                raise EOFError(f'{what} closed its output before a whole line; so far {data!r}')
            data += chunk
    return data[:-1].decode()


def end_process(process, timeout=5.0):
    """Ends a child: SIGTERM, then SIGKILL when it is still there after
    timeout seconds; waits for it either way."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout)


class Bus:
    """One running private bus: its folder, address and daemon process."""

    def __init__(self, folder, address, process, previous):
        self.folder = folder
        self.address = address
        self.process = process
        self._previous = previous

    def stop(self, timeout=5.0):
        """Ends the daemon (SIGTERM, then SIGKILL) and removes its folder."""
        end_process(self.process, timeout)
        if os.environ.get('DBUS_SYSTEM_BUS_ADDRESS') == self.address:
            if self._previous is None:
                os.environ.pop('DBUS_SYSTEM_BUS_ADDRESS', None)
            else:
                os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = self._previous
        shutil.rmtree(self.folder, ignore_errors=True)

    def kill(self):
        """Ends the daemon at once, as a crash would."""
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(5.0)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def start(export=True, timeout=10.0, own_group=False):
    """Starts a private system bus and returns its Bus.

    With export set, DBUS_SYSTEM_BUS_ADDRESS names the new bus until stop().
    With own_group, the daemon runs in a process group of its own, out of
    reach of the terminal's Ctrl-C.
    """
    folder = tempfile.mkdtemp(prefix='testbus-')
    socket = os.path.join(folder, 'system_bus_socket')
    config = os.path.join(folder, 'bus.conf')
    with open(config, 'w', encoding='utf-8') as f:
        f.write(CONFIG.format(socket=socket))
    log_path = os.path.join(folder, 'bus.log')
    read_end, write_end = os.pipe()
    try:
        # The daemon's own complaints (such as an fd limit it may not raise
        # in a container) go to a log, not into the output of the tests.
        with open(log_path, 'wb') as log:
            process = subprocess.Popen(
                [DBUS_DAEMON, f'--config-file={config}', '--nofork',
                 f'--print-address={write_end}'],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stderr=log,
                process_group=0 if own_group else None)
    except BaseException:
        os.close(read_end)
        os.close(write_end)
        shutil.rmtree(folder, ignore_errors=True)
        raise
    os.close(write_end)
    try:
        address = read_line(read_end, time.monotonic() + timeout, 'dbus-daemon')
    except BaseException as e:
        process.kill()
        process.wait(5.0)
        with open(log_path, 'rb') as log:
            e.add_note(log.read().decode(errors='replace'))
        shutil.rmtree(folder, ignore_errors=True)
        raise
    finally:
        os.close(read_end)
    previous = os.environ.get('DBUS_SYSTEM_BUS_ADDRESS')
    if export:
        os.environ['DBUS_SYSTEM_BUS_ADDRESS'] = address
    return Bus(folder, address, process, previous)


class SimulatorError(RuntimeError):
    """The daemon simulator ended, stayed silent or printed another line first."""


class Simulator:
    """A daemon simulator that owns org.zelto: its process, its unique name on
    the bus, and the thread that hands on its standard output."""

    def __init__(self, process, unique, reader):
        self.process = process
        self.unique = unique
        self._reader = reader

    def stop(self, timeout=5.0):
        """Ends the simulator (SIGTERM, then SIGKILL after timeout seconds) and
        waits as long again for the rest of its output to be handed on."""
        end_process(self.process, timeout)
        self._reader.join(timeout)


def follow(pipe, handle):
    """Hands each chunk read from pipe to handle, then b'' at its end, from a
    thread of its own; closes the pipe then. Returns the thread."""
    def read():
        while chunk := os.read(pipe.fileno(), 4096):
            handle(chunk)
        handle(b'')
        pipe.close()
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


def start_simulator(address, log=None, params=None, output=None, timeout=10.0,
                    own_group=False, template=SIM_TEMPLATE, python=sys.executable):
    """Starts the daemon simulator on the bus at address and returns its
    Simulator once it is ready; else ends it and raises SimulatorError.

    log: its log file (else the log goes to its standard output); params: a
    dict for the template; output: takes that standard output from the ready
    line on, b'' at its end (else it is drained); own_group: out of reach of
    the terminal's Ctrl-C.
    """
    argv = [python, '-m', 'dbusmock', '--template', str(template), '--system']
    if log is not None:
        argv += ['-l', str(log)]
    if params is not None:
        argv += ['-p', json.dumps(params)]
    # The log holds the agent's answers, its passkey among them: under umask
    # 077 it is its owner's alone from the moment it is created.
    process = subprocess.Popen(  # pylint: disable=consider-using-with
        argv, env=dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=address), stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE, umask=0o077, process_group=0 if own_group else None)
    try:
        line = ready_line(process, timeout)
    except BaseException:
        end_process(process)
        process.stdout.close()
        raise
    handle = output or (lambda _chunk: None)
    handle(line.encode() + b'\n')
    return Simulator(process, line[len(READY):], follow(process.stdout, handle))


def ready_line(process, timeout):
    """The simulator's first line, which says that it is ready."""
    try:
        line = read_line(process.stdout.fileno(), time.monotonic() + timeout, 'it')
    except (TimeoutError, EOFError) as e:
        raise SimulatorError(f'the daemon simulator is not ready: {e}') from e
    if not line.startswith(READY):
        raise SimulatorError(f'the daemon simulator is not ready: its first line is {line!r}')
    return line


def wait_running(connection, sender, timeout=10.0):
    """Returns once the agent at unique name sender runs: its loop answers a
    peer ping, which libdbus does only from inside the dispatch loop, after
    the last start-up step (its signal handlers). Raises TimeoutError when it
    ends or the time is up first."""
    try:
        connection.call_blocking(sender, '/', 'org.freedesktop.DBus.Peer', 'Ping', '', (),
                                 timeout=timeout)
    except dbus.DBusException as e:
        raise TimeoutError(f'agent {sender} did not answer a ping: {e}') from e


USAGE = 'usage: testbus.py [--sim TEMPLATE] -- COMMAND [ARG...]\n'


def show(chunk):
    """Copies the simulator's output to standard output."""
    try:
        os.write(sys.stdout.fileno(), chunk)
    except OSError:
        pass  # the reader of standard output went away: nothing to show it


def run_command(argv):
    """Runs the command in this process group, the terminal's foreground one,
    and returns its exit status as a shell gives it."""
    # From here the terminal's SIGINT is the command's; this process stays
    # to stop the bus. A handler, not SIG_IGN, which the command would
    # inherit.
    signal.signal(signal.SIGINT, lambda *_: None)
    try:
        command = subprocess.Popen(argv)  # pylint: disable=consider-using-with
    except OSError as e:
        sys.stderr.write(f'testbus: cannot run {argv[0]}: {e.strerror}\n')
        return 127
    # A hang-up or SIGTERM is passed on, so that the command ends first.
    for number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, lambda number, _: command.send_signal(number))
    status = command.wait()
    return 128 - status if status < 0 else status


def main(argv):
    template = None
    if argv[:1] == ['--sim'] and len(argv) > 1:
        template, argv = argv[1], argv[2:]
    if argv[:1] == ['--']:
        argv = argv[1:]
    if not argv or argv[0].startswith('-'):
        sys.stderr.write(USAGE)
        return 2
    if template and not os.path.isfile(template):
        sys.stderr.write(f'testbus: no simulator template file {template}\n')
        return 2
    simulator = None
    try:
        with start(own_group=True) as bus:
            sys.stderr.write(f'testbus: DBUS_SYSTEM_BUS_ADDRESS={bus.address}\n')
            try:
                if template:
                    simulator = start_simulator(bus.address, output=show, own_group=True,
                                                template=template)
                return run_command(argv)
            finally:
                if simulator:
                    simulator.stop()
    except KeyboardInterrupt:
        # Ctrl-C before the command started; the bus is stopped by now.
        sys.stderr.write('testbus: interrupted before the command started\n')
        return 128 + signal.SIGINT
    except (OSError, EOFError, SimulatorError) as e:
        sys.stderr.write(f'testbus: {e}\n')
        return 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
