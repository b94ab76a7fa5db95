# SPDX-License-Identifier: Apache-2.0
'''Bluetooth daemon simulator: owns org.zelto on the system bus.

Run it on a private bus (see sim/testbus.py) with

    /usr/bin/python3 -m dbusmock --template sim/zelto_sim.py --system [-l LOGFILE]
        [-p '{"adapters": ["hci0", "hci1"], "default": "hci0", "agent_timeout": 30}']

It prints "org.zelto simulator ready on <unique name>" once it owns the name,
then logs every daemon call it receives (to LOGFILE with -l, else stdout).

Daemon side, as the agent sees it:
  "/"                 org.zelto.Manager  DefaultAdapter() -> o, FindAdapter(s) -> o
  "/org/zelto/<name>" org.zelto.Adapter  RegisterAgent(o, s), UnregisterAgent(o),
                                         CreatePairedDevice(s, o, s) -> o
FindAdapter knows an adapter by its name ("hci0"), its path or its address
("00:11:22:33:44:5<n>" for adapter n); anything else fails with
org.zelto.Error.NoSuchAdapter.

Control side, interface org.zelto.Sim on "/":
  SetFailure(method, error_name, message)   fail a daemon method ("" clears)
                                            (a call of the wrong signature fails
                                            with InvalidArgs anyway)
  SetReply(method, signature, args)         answer it with other arguments
  SetDelay(method, seconds)                 answer it that many seconds late (0 clears)
  HoldReplies(method, hold)                 keep its replies until hold is false
  WaitForCall(method, count) -> a(osgav)    once count calls were received,
                                            every call so far: object, sender,
                                            signature, arguments
  Agent() -> (s, o)                         sender and path of the agent
  CallAgent(method, args) -> (sssavdd)      call an org.zelto.Agent method of the
                                            agent; waits for its answer
  StartAgentCall(interface, method, signature, args) -> u
                                            send any call to the agent ("" interface:
                                            none in the message); returns a call id
  AgentCallResult(id) -> (sssavdd)          the answer of that call, once it is in
  Leave(how)                                "release" org.zelto or "exit"
  LeaveOn(method, how)                      leave when next answering method:
                                            "release" just before the answer,
                                            "exit" just after it
  Rejoin()                                  own org.zelto again after "release"
An answer is (kind "reply" or "error", error name, signature, arguments,
send time, answer time), times on the monotonic clock.  The usual
org.freedesktop.DBus.Mock GetCalls/GetMethodCalls work on each object too.

For example, with gdbus:
  gdbus call --system -d org.zelto -o / -m org.zelto.Sim.CallAgent \\
      RequestPinCode "[<objectpath '/org/zelto/hci0/dev_00_11_22_33_44_50'>]"
'''

import os
import time

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

from dbusmock.mockobject import DBusMockObject, loggedmethod, objects

BUS_NAME = 'org.zelto'
MAIN_OBJ = '/'
MAIN_IFACE = 'org.zelto.Manager'
SYSTEM_BUS = True

ADAPTER_IFACE = 'org.zelto.Adapter'
AGENT_IFACE = 'org.zelto.Agent'
SIM_IFACE = 'org.zelto.Sim'
ADAPTER_ROOT = '/org/zelto'

# How the daemon calls the agent.
AGENT_SIGNATURES = {
    'RequestPinCode': 'o',
    'RequestPasskey': 'o',
    'RequestConfirmation': 'ou',
    'Authorize': 'os',
    'Cancel': '',
    'Release': '',
}

DAEMON_METHODS = ('DefaultAdapter', 'FindAdapter', 'RegisterAgent',
                  'UnregisterAgent', 'CreatePairedDevice')

# Process-wide simulator state; one template is loaded per process.
state = {}


def _typed(signature, args):
    '''Arguments converted to the D-Bus types of the signature.'''
    msg = dbus.lowlevel.MethodCallMessage('org.zelto', '/', None, 'X')
    if signature:
        msg.append(signature=signature, *args)
    elif args:
        raise dbus.exceptions.DBusException(
            'arguments given for an empty signature',
            name='org.freedesktop.DBus.Error.InvalidArgs')
    return msg.get_args_list()


def _show(values):
    """Arguments as a person reads them in the log."""
    def one(v):
        if isinstance(v, str):
            return '"' + str(v) + '"'
        if isinstance(v, (list, tuple)):
            return '[' + ', '.join(one(x) for x in v) + ']'
        return str(int(v)) if isinstance(v, int) else repr(v)
    return ' '.join(one(v) for v in values)


def _variants(values):
    return dbus.Array(values, signature='v')


def _export(obj, interface, name, in_sig, out_sig, func, logged, **keywords):
    '''Publishes func as interface.name on obj, the way dbusmock does it.'''
    func.__name__ = name
    method = dbus.service.method(interface, in_signature=in_sig,
                                 out_signature=out_sig, **keywords)(func)
    if logged:
        method = loggedmethod(obj, method)
    obj.methods.setdefault(interface, {})[name] = (in_sig, out_sig or '', '', method)


def _record(obj, method, message, args):
    """Keeps the call as received, and refuses a call of the wrong signature
    the way a daemon does (the call is still recorded)."""
    signature = message.get_signature()
    state['record'].append((obj.path, message.get_sender(), signature, method, list(args)))
    waiting = state['call_waiters']
    state['call_waiters'] = []
    for entry in waiting:
        if not _answer_call_waiter(*entry):
            state['call_waiters'].append(entry)
    expected = obj.methods[message.get_interface() or obj.interface][method][0]
    if signature != expected:
        raise dbus.exceptions.DBusException(
            f'{method} takes "{expected}", not "{signature}"',
            name='org.freedesktop.DBus.Error.InvalidArgs')


def _calls(method):
    return dbus.Array([dbus.Struct((dbus.ObjectPath(p), sender, dbus.Signature(sig),
                                    _variants(a)), signature='osgav')
                       for p, sender, sig, m, a in state['record'] if m == method],
                      signature='(osgav)')


def _answer_call_waiter(method, count, ok):
    if sum(1 for row in state['record'] if row[3] == method) < count:
        return False
    ok(_calls(method))
    return True


def _leave(connection, how):
    if how == 'release':
        connection.release_name(BUS_NAME)
    else:
        connection.flush()
        os._exit(0)


def _finish(method, ok, err, default):
    '''Sends the daemon method's answer now, after its delay, or keeps it
    while held; leaves around it when asked to.'''
    def send():
        leave = state['leave_on'].pop(method, None)
        connection = objects[MAIN_OBJ].connection
        if leave == 'release':
            _leave(connection, leave)
        answer()
        if leave == 'exit':
            _leave(connection, leave)

    def answer():
        failure = state['failures'].get(method)
        if failure:
            err(dbus.exceptions.DBusException(failure[1], name=failure[0]))
            return
        if method in state['replies']:
            signature, args = state['replies'][method]
            ok(*_typed(signature, args))
            return
        try:
            values = default()
        except dbus.exceptions.DBusException as e:
            err(e)
            return
        ok(*values)
    if method in state['held']:
        state['pending'].append((method, send))
    elif method in state['delays']:
        def late():
            send()
            return GLib.SOURCE_REMOVE
        GLib.timeout_add(state['delays'][method], late)
    else:
        send()


def _adapter_path(name):
    return dbus.ObjectPath(f'{ADAPTER_ROOT}/{name}')


def _lookup_adapter(pattern):
    for index, name in enumerate(state['adapters']):
        address = f'00:11:22:33:44:5{index}'
        if pattern in (name, str(_adapter_path(name)), address, address.lower()):
            return _adapter_path(name)
    raise dbus.exceptions.DBusException('No such adapter',
                                        name='org.zelto.Error.NoSuchAdapter')


def _device_path(adapter, device):
    safe = ''.join(c if c.isascii() and c.isalnum() else '_' for c in device)
    return dbus.ObjectPath(f'{adapter}/dev_{safe or "_"}')


ASYNC = {'async_callbacks': ('ok', 'err'), 'message_keyword': 'message'}


def _add_manager(mock):
    def DefaultAdapter(self, ok, err, message):
        _record(self, 'DefaultAdapter', message, [])
        _finish('DefaultAdapter', ok, err,
                lambda: [_adapter_path(state['default'])])

    def FindAdapter(self, pattern, ok, err, message):
        _record(self, 'FindAdapter', message, [pattern])
        _finish('FindAdapter', ok, err, lambda: [_lookup_adapter(str(pattern))])

    _export(mock, MAIN_IFACE, 'DefaultAdapter', '', None, DefaultAdapter, True, **ASYNC)
    _export(mock, MAIN_IFACE, 'FindAdapter', 's', None, FindAdapter, True, **ASYNC)


def _add_adapter(mock, name):
    path = str(_adapter_path(name))
    mock.AddObject(path, ADAPTER_IFACE, {}, [])
    adapter = objects[path]

    def RegisterAgent(self, agent, capability, ok, err, message):
        _record(self, 'RegisterAgent', message, [agent, capability])

        def answer():
            state['agent'] = (message.get_sender(), str(agent))
            return []
        _finish('RegisterAgent', ok, err, answer)

    def UnregisterAgent(self, agent, ok, err, message):
        _record(self, 'UnregisterAgent', message, [agent])

        def answer():
            if state['agent'] == (message.get_sender(), str(agent)):
                state['agent'] = None
            return []
        _finish('UnregisterAgent', ok, err, answer)

    def CreatePairedDevice(self, device, agent, capability, ok, err, message):
        _record(self, 'CreatePairedDevice', message, [device, agent, capability])
        # Pairing has begun with this agent even when the reply will be an
        # error: the daemon may call it meanwhile.
        state['agent'] = (message.get_sender(), str(agent))
        _finish('CreatePairedDevice', ok, err,
                lambda: [_device_path(self.path, str(device))])

    _export(adapter, ADAPTER_IFACE, 'RegisterAgent', 'os', None, RegisterAgent, True, **ASYNC)
    _export(adapter, ADAPTER_IFACE, 'UnregisterAgent', 'o', None, UnregisterAgent, True,
            **ASYNC)
    _export(adapter, ADAPTER_IFACE, 'CreatePairedDevice', 'sos', None, CreatePairedDevice,
            True, **ASYNC)


# ---- calls to the agent -------------------------------------------------

def _answer_tuple(call):
    return dbus.Struct((call['kind'], call['error'], call['signature'],
                        _variants(call['args']), call['sent'], call['answered']),
                       signature='sssavdd')


def _start_agent_call(conn, interface, method, signature, args):
    if state['agent'] is None:
        raise dbus.exceptions.DBusException('No agent registered',
                                            name='org.zelto.Sim.Error.NoAgent')
    sender, path = state['agent']
    msg = dbus.lowlevel.MethodCallMessage(sender, path, interface or None, method)
    if signature:
        msg.append(signature=signature, *_typed(signature, args))
    call_id = state['next_call']
    state['next_call'] += 1
    call = {'kind': '', 'error': '', 'signature': '', 'args': [],
            'sent': 0.0, 'answered': 0.0, 'waiters': []}
    state['agent_calls'][call_id] = call

    def on_answer(reply):
        call['answered'] = time.monotonic()
        if isinstance(reply, dbus.lowlevel.ErrorMessage):
            call['kind'] = 'error'
            call['error'] = reply.get_error_name()
        else:
            call['kind'] = 'reply'
        call['signature'] = reply.get_signature()
        call['args'] = reply.get_args_list()
        what = call['error'] if call['kind'] == 'error' else 'reply'
        objects['/'].log(' '.join(filter(None, (
            f'agent answered {method}: {what} ({call["signature"]})',
            _show(call['args'])))))
        for ok in call['waiters']:
            ok(_answer_tuple(call))
        call['waiters'] = []

    objects['/'].log(' '.join(filter(None, (
        f'calling agent {sender} {path} {interface or "(no interface)"}.{method}',
        _show(args)))))
    call['sent'] = time.monotonic()
    conn.send_message_with_reply(msg, on_answer, state['agent_timeout'],
                                 require_main_loop=True)
    return call_id


def _wait_agent_call(call_id, ok):
    call = state['agent_calls'].get(int(call_id))
    if call is None:
        raise dbus.exceptions.DBusException(f'No call {call_id}',
                                            name='org.zelto.Sim.Error.NoCall')
    if call['kind']:
        ok(_answer_tuple(call))
    else:
        call['waiters'].append(ok)


def _check_method(method):
    if str(method) not in DAEMON_METHODS:
        raise dbus.exceptions.DBusException(f'Unknown method {method}',
                                            name='org.zelto.Sim.Error.UnknownMethod')


def _check_leave(how):
    if how not in ('release', 'exit'):
        raise dbus.exceptions.DBusException('Leave "release" or "exit"',
                                            name='org.freedesktop.DBus.Error.InvalidArgs')


def _add_controls(mock):
    def SetFailure(self, method, error_name, message):
        _check_method(method)
        if error_name:
            state['failures'][str(method)] = (str(error_name), str(message))
        else:
            state['failures'].pop(str(method), None)

    def SetDelay(self, method, seconds):
        _check_method(method)
        if seconds > 0:
            state['delays'][str(method)] = round(seconds * 1000)
        else:
            state['delays'].pop(str(method), None)

    def SetReply(self, method, signature, args):
        _typed(str(signature), args)  # refuse what could not be sent later
        state['replies'][str(method)] = (str(signature), list(args))

    def HoldReplies(self, method, hold):
        if hold:
            state['held'].add(str(method))
            return
        state['held'].discard(str(method))
        keep = []
        for held_method, send in state['pending']:
            if held_method == method:
                send()
            else:
                keep.append((held_method, send))
        state['pending'] = keep

    def WaitForCall(self, method, count, ok, err):
        if not _answer_call_waiter(str(method), int(count), ok):
            state['call_waiters'].append((str(method), int(count), ok))

    def Agent(self):
        if state['agent'] is None:
            raise dbus.exceptions.DBusException('No agent registered',
                                                name='org.zelto.Sim.Error.NoAgent')
        return state['agent'][0], dbus.ObjectPath(state['agent'][1])

    def CallAgent(self, method, args, ok, err):
        signature = AGENT_SIGNATURES.get(str(method))
        if signature is None:
            raise dbus.exceptions.DBusException(f'Not an agent method: {method}',
                                                name='org.zelto.Sim.Error.UnknownMethod')
        call_id = _start_agent_call(self.connection, AGENT_IFACE, str(method),
                                    signature, args)
        _wait_agent_call(call_id, ok)

    def StartAgentCall(self, interface, method, signature, args):
        return _start_agent_call(self.connection, str(interface), str(method),
                                 str(signature), args)

    def AgentCallResult(self, call_id, ok, err):
        _wait_agent_call(call_id, ok)

    def Leave(self, how, ok, err):
        _check_leave(how)
        if how == 'release':
            _leave(self.connection, how)
        ok()
        if how == 'exit':
            _leave(self.connection, how)

    def LeaveOn(self, method, how):
        _check_method(method)
        _check_leave(how)
        state['leave_on'][str(method)] = str(how)

    def Rejoin(self):
        self.connection.request_name(BUS_NAME)

    cb = {'async_callbacks': ('ok', 'err')}
    _export(mock, SIM_IFACE, 'SetFailure', 'sss', '', SetFailure, False)
    _export(mock, SIM_IFACE, 'SetReply', 'ssav', '', SetReply, False)
    _export(mock, SIM_IFACE, 'SetDelay', 'sd', '', SetDelay, False)
    _export(mock, SIM_IFACE, 'HoldReplies', 'sb', '', HoldReplies, False)
    _export(mock, SIM_IFACE, 'WaitForCall', 'su', 'a(osgav)', WaitForCall, False, **cb)
    _export(mock, SIM_IFACE, 'Agent', '', 'so', Agent, False)
    _export(mock, SIM_IFACE, 'CallAgent', 'sav', '(sssavdd)', CallAgent, False, **cb)
    _export(mock, SIM_IFACE, 'StartAgentCall', 'sssav', 'u', StartAgentCall, False)
    _export(mock, SIM_IFACE, 'AgentCallResult', 'u', '(sssavdd)', AgentCallResult, False,
            **cb)
    _export(mock, SIM_IFACE, 'Leave', 's', '', Leave, False, **cb)
    _export(mock, SIM_IFACE, 'LeaveOn', 'ss', '', LeaveOn, False)
    _export(mock, SIM_IFACE, 'Rejoin', '', '', Rejoin, False)


def load(mock: DBusMockObject, parameters):
    # The log holds the agent's answers, its passkey among them: for its
    # owner alone. A umask of 077 where it is started leaves no moment before.
    if mock.logfile:
        os.fchmod(mock.logfile.fileno(), 0o600)
    adapters = [str(a) for a in parameters.get('adapters', ['hci0', 'hci1'])]
    state.clear()
    state.update({
        'adapters': adapters,
        'default': str(parameters.get('default', adapters[0] if adapters else 'hci0')),
        'failures': {}, 'replies': {}, 'delays': {}, 'held': set(), 'pending': [],
        'leave_on': {},
        'record': [], 'call_waiters': [],
        'agent': None, 'agent_calls': {}, 'next_call': 1,
        # The agent answers within this many seconds or the call ends with
        # NoReply.
        'agent_timeout': float(parameters.get('agent_timeout', 30)),
    })
    _add_manager(mock)
    for name in adapters:
        _add_adapter(mock, name)
    _add_controls(mock)
    unique = mock.connection.get_unique_name()
    os.write(1, f'org.zelto simulator ready on {unique}\n'.encode())
