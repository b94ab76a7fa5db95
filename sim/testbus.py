# SPDX-License-Identifier: Apache-2.0
"""A private D-Bus system bus for tests and hand runs, and what the agent's
tests, the demo and the benchmark drive on it.

As a module:

    bus = testbus.start()        # exports DBUS_SYSTEM_BUS_ADDRESS
    simulator = testbus.start_simulator(bus.address)   # sim/zelto_sim.py, ready
    testbus.wait_running(connection, sender)     # an agent's loop runs
    ...
    simulator.stop()
    bus.stop()

or, with the simulator's control side and the agent's output kept:

    sim = testbus.Sim(bus.address, dbus.bus.BusConnection(bus.address))
    agent = testbus.Agent(['build/default/agent/agent', '1234'])
    sim.wait_running()
    answer = sim.call_agent('RequestPinCode', '/org/zelto/hci0/dev_1')
    agent.wait_output(b'Pincode request')
    status, out, err = agent.stop()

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


# ---- the agent and the simulator's control side, as the tests, the demo
# and the benchmark drive them -----------------------------------------------

_say_lock = threading.Lock()


def say(label, text):
    """One line of a labelled printout, whole, whoever else prints."""
    with _say_lock:
        sys.stdout.write(f'{label:<15} {text}\n')
        sys.stdout.flush()


class Output:
    """One stream of a child, kept byte for byte as it arrives (feed it the
    chunks, b'' at its end). With a label, each whole line is also printed
    with it as it comes; strip_time leaves out a leading time stamp."""

    def __init__(self, label=None, strip_time=False):
        self._cond = threading.Condition()
        self._data = bytearray()
        self._rest = b''
        self.ended = False
        self.label = label
        self.strip_time = strip_time

    def feed(self, chunk):
        with self._cond:
            self._data += chunk
            self.ended = self.ended or not chunk
            self._cond.notify_all()
        if self.label:
            self._show(chunk)

    def _show(self, chunk):
        lines = (self._rest + chunk).split(b'\n')
        self._rest = lines.pop()
        if not chunk and self._rest:
            lines.append(self._rest + b'  (no newline)')
        for line in lines:
            text = line.decode(errors='replace')
            if self.strip_time and text[:1].isdigit() and ' ' in text:
                text = text.split(' ', 1)[1]
            say(self.label, text)

    def bytes(self):
        with self._cond:
            return bytes(self._data)

    def wait(self, predicate, what, timeout):
        """Waits until predicate(self) holds; raises TimeoutError naming what
        and the bytes so far when the time is up first."""
        end = time.monotonic() + timeout
        with self._cond:
            while not predicate(self):
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f'{what} in time; so far {bytes(self._data)!r}')
                self._cond.wait(left)

    def wait_for(self, text, timeout):
        """Waits until the stream holds text; returns the monotonic time it was seen."""
        self.wait(lambda o: text in o._data, f'no {text!r}', timeout)
        return time.monotonic()


class Agent:
    """The agent (its command line: emulator, program, arguments) run as a
    user runs it, through pipes, its standard output and error kept byte for
    byte; a stream named in closed ('out', 'err') has lost its reader at the
    start; labels: {'out': label, ...} prints that stream's lines as they
    come. Every wait is timeout seconds (wait by default) times scale."""

    def __init__(self, command, env=None, closed=(), labels=None, scale=1.0, wait=10.0):
        self.command = command
        self.scale, self.default_wait = scale, wait
        # pylint: disable=consider-using-with
        self.process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.pid = self.process.pid
        self.default_path = f'/org/zelto/agent_{self.pid}'
        self.status = None
        self.streams = {}
        for key, pipe in (('out', self.process.stdout), ('err', self.process.stderr)):
            self.streams[key] = Output((labels or {}).get(key))
            if key in closed:
                pipe.close()
                self.streams[key].feed(b'')
            else:
                follow(pipe, self.streams[key].feed)

    def _seconds(self, timeout):
        return (self.default_wait if timeout is None else timeout) * self.scale

    @property
    def out(self):
        return self.streams['out'].bytes()

    @property
    def err(self):
        return self.streams['err'].bytes()

    def wait_output(self, text, stream='out', timeout=None):
        """Waits until the stream holds text; returns the monotonic time it was seen."""
        try:
            return self.streams[stream].wait_for(text, self._seconds(timeout))
        except TimeoutError as e:
            raise TimeoutError(f'agent wrote {e} on std{stream}') from None

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout=None):
        """Waits for the exit and the end of both pipes; returns (status, out, err)."""
        try:
            self.status = self.process.wait(self._seconds(timeout))
        except subprocess.TimeoutExpired:
            self.kill()
            raise TimeoutError(f'agent did not end within {self._seconds(timeout):.1f} s; '
                               f'stdout {self.out!r} stderr {self.err!r}') from None
        for key, output in self.streams.items():
            output.wait(lambda o: o.ended, f'agent std{key} stayed open', self._seconds(None))
        return self.status, self.out, self.err

    def send_signal(self, signum):
        self.process.send_signal(signum)

    def stop(self, signum=signal.SIGTERM, timeout=None):
        self.send_signal(signum)
        return self.wait(timeout)

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(30)


def plain(value):
    """A D-Bus value as a plain Python value (paths and strings as str)."""
    if isinstance(value, (dbus.String, dbus.ObjectPath, dbus.Signature)):
        return str(value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, dbus.Byte)):
        return int(value)
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def variants(values):
    """Arguments for the simulator, which gives them their D-Bus types; plain
    integers travel as int64 so that any uint32 fits."""
    return dbus.Array([dbus.Int64(v) if type(v) is int else v for v in values],
                      signature='v')


class Answer:
    """What the simulator got back from the agent for one call."""

    def __init__(self, raw):
        self.kind = str(raw[0])
        self.error = str(raw[1])
        self.signature = str(raw[2])
        self.args = plain(raw[3])
        self.sent = float(raw[4])
        self.answered = float(raw[5])
        self.elapsed = self.answered - self.sent

    def __repr__(self):
        return (f'Answer({self.kind} {self.error!r} {self.signature!r} {self.args!r} '
                f'after {self.elapsed:.3f} s)')


class Call:
    """A daemon call the simulator recorded."""

    def __init__(self, raw):
        self.path = str(raw[0])
        self.sender = str(raw[1])
        self.signature = str(raw[2])
        self.args = plain(raw[3])

    def __repr__(self):
        return f'Call({self.path} {self.sender} {self.signature!r} {self.args!r})'


class Sim:
    """A daemon simulator started on the bus at address, and its control
    interface (sim/zelto_sim.py) reached through connection. log and output
    as for start_simulator; every wait is its timeout (wait by default)
    times scale."""

    def __init__(self, address, connection, log=None, output=None, agent_timeout=8.0,
                 scale=1.0, wait=10.0):
        self.scale, self.default_wait = scale, wait
        self.simulator = start_simulator(address, log=log, output=output,
                                         params={'agent_timeout': agent_timeout * scale},
                                         timeout=wait * scale)
        self.connection = connection
        root = connection.get_object(self.simulator.unique, '/', introspect=False)
        self.ctl = dbus.Interface(root, 'org.zelto.Sim')

    def _seconds(self, timeout, more=0.0):
        """A wait: timeout, else the default wait plus more; scaled."""
        return ((self.default_wait + more) if timeout is None else timeout) * self.scale

    def stop(self):
        self.simulator.stop(10)

    def fail(self, method, name, message):
        self.ctl.SetFailure(method, name, message)

    def set_reply(self, method, signature, args):
        self.ctl.SetReply(method, signature, variants(args))

    def hold(self, method, on=True):
        self.ctl.HoldReplies(method, on)

    def calls(self, method):
        return [Call(c) for c in self.ctl.WaitForCall(method, 0)]

    def wait_calls(self, method, count=1, timeout=None):
        return [Call(c) for c in self.ctl.WaitForCall(method, count, timeout=self._seconds(timeout))]

    def all_calls(self):
        return {m: self.calls(m) for m in
                ('DefaultAdapter', 'FindAdapter', 'RegisterAgent',
                 'UnregisterAgent', 'CreatePairedDevice')}

    def call_agent(self, method, *args, timeout=None):
        return Answer(self.ctl.CallAgent(method, variants(args), timeout=self._seconds(timeout, 10)))

    def start_call(self, interface, method, signature, *args):
        return self.ctl.StartAgentCall(interface, method, signature, variants(args))

    def result(self, call_id, timeout=None):
        return Answer(self.ctl.AgentCallResult(call_id, timeout=self._seconds(timeout, 10)))

    def raw_call(self, interface, method, signature, *args):
        return self.result(self.start_call(interface, method, signature, *args))

    def leave(self, how):
        self.ctl.Leave(how)
        if how == 'exit':
            self.simulator.process.wait(self._seconds(None))

    def rejoin(self):
        self.ctl.Rejoin()

    def wait_running(self, method='RegisterAgent', timeout=None):
        """Waits until an agent has made its start-up call and its loop
        answers (its signal handlers are in place by then); returns the
        recorded start-up call."""
        call = self.wait_calls(method, 1, timeout)[0]
        wait_running(self.connection, call.sender, self._seconds(timeout))
        return call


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
