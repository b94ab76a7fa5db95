# SPDX-License-Identifier: Apache-2.0
"""Allocation failures over whole runs: the agent's Nth malloc, calloc or
realloc fails (once, or every one from then on) for N = 1, 2, ... up to a run
that meets no failure, in each scenario. Every run ends by itself or on
SIGINT within one default-timeout wait, with status 0 or 1, writes only the
program's own texts, and the daemon side gets a right answer or none.
FAILING_MALLOC names the preloaded allocator (failing_malloc.c)."""

import collections
import concurrent.futures as futures
import os
import re
import signal
import time

import dbus
import pytest

import testbus
from conftest import AGENT_IFACE, DEVICE, EMULATOR, REJECTED, UUID, Agent, Sim, bus_driver, scaled

# An emulator or valgrind would count its own allocations, or replace them.
pytestmark = pytest.mark.skipif(bool(EMULATOR), reason='runs the agent natively only')

WORKERS = 32  # runs at once: most of them wait
LIMIT = 40.0  # one default-timeout wait (25 s) and slack
GRACE = 3.0   # for what should follow at once
NO_REPLY = 'org.freedesktop.DBus.Error.NoReply'

ALLOCATE = b"Can't allocate new method call\n"
OBJECT_PATH = b"Can't register object path for agent\n"
SEND = b"Not enough memory for message send\n"
FILTER = b"Can't add signal filter"
REPLY = b"Can't create reply message\n"
TEXTS = [b"Can't get on system bus", ALLOCATE, OBJECT_PATH, SEND, FILTER, REPLY,
         b'Agent has been released\n', b'Agent has been terminated\n']
# Each may be followed by the library's message for the failed call.
REPORTING = [b"Can't get default adapter\n", b"Can't find adapter hci0\n",
             b"Can't get reply arguments\n", b"Can't register agent\n", b"Can't unregister agent\n"]
TOKEN = re.compile(b'(' + b'|'.join(map(re.escape, TEXTS + REPORTING)) + b")((?!Can't )[^\n]+\n)?")


def reply(signature='', *args):
    return ('reply', '', signature, list(args))


# (method, signature, arguments, echo, answer)
PIN = ('RequestPinCode', 'o', [DEVICE], f'Pincode request for device {DEVICE}\n',
       reply('s', '1234'))
PASSKEY = ('RequestPasskey', 'o', [DEVICE], f'Passkey request for device {DEVICE}\n',
           reply('u', 1234))
CONFIRM = ('RequestConfirmation', 'ou', [DEVICE, 5],
           f'Confirmation request of 5 for device {DEVICE}\n', reply())
AUTHORIZE = ('Authorize', 'os', [DEVICE, UUID], f'Authorizing request for {DEVICE}\n', reply())
CANCEL = ('Cancel', '', [], 'Request canceled\n', reply())
RELEASE = ('Release', '', [], '', reply())
REFUSED = [r[:3] + ('', ('error', REJECTED, 's', [''])) for r in (PIN, PASSKEY, CONFIRM, AUTHORIZE)]

# name: (arguments, start-up call, requests, how the run ends, texts it must reach)
SCENARIOS = {
    'registered': (['1234'], 'RegisterAgent', [PIN, PASSKEY, CONFIRM, AUTHORIZE, CANCEL], 'SIGINT',
                   {ALLOCATE, OBJECT_PATH, FILTER, REPLY}),
    'device': (['1234', 'AA:BB'], 'CreatePairedDevice', [PIN, RELEASE], 'Release', {SEND}),
    'reject': (['-r', '-a', 'hci0', '1234'], 'RegisterAgent', REFUSED + [CANCEL], 'SIGINT',
               {REPLY}),
    'leaving': (['1234'], 'RegisterAgent', [], 'leave', {b'Agent has been terminated\n'}),
}

# Faults of libdbus 1.14.10 inside dbus_bus_get (docs/libdbus-faults.md):
# how the run ends, and the failed allocation's callers followed by the
# stack it died on or the library's complaint.
FAILED = rb'\((malloc|calloc|realloc)\+.*\n'
TABLE = (FAILED + rb'(.*\(_dbus_mem_pool_new\+.*\n)?'
         rb'.*\((_dbus_hash_table_new|_dbus_register_shutdown_func)\+(.*\n)*')
LIBRARY_FAULTS = {
    'shared-connection table, SIGSEGV': (-signal.SIGSEGV, TABLE + rb'signal 11\n(.*\n){3}'
                                         rb'.*\(_dbus_hash_table_preallocate_entry\+0x0\).*\n'
                                         rb'.*\(_dbus_hash_table_insert_string\+'),
    'shared-connection table, SIGABRT': (-signal.SIGABRT, TABLE + rb'dbus\[\d+\]: arguments to '
                                         rb'dbus_set_error_const\(\) were incorrect'),
    'authentication never ends': ('starting', FAILED + rb'(.*\n)*?.*\(dbus_bus_register\+'),
}


class Worker:
    """A private bus with a simulator of its own, for one run at a time."""

    def __init__(self, log):
        self.bus = testbus.start(export=False)
        self.conn = dbus.bus.BusConnection(self.bus.address)
        self.sim = Sim(self.bus.address, self.conn, log, agent_timeout=4.0)

    def close(self):
        self.sim.stop()
        self.conn.close()
        self.bus.stop()


@pytest.fixture(scope='module')
def workers(tmp_path_factory):
    made = []
    try:
        for _ in range(WORKERS):
            made.append(Worker(tmp_path_factory.mktemp('sim') / 'log'))
        yield made
    finally:
        for worker in made:
            worker.close()


def until(predicate, seconds):
    end = time.monotonic() + scaled(seconds)
    while not (result := predicate()) and time.monotonic() < end:
        time.sleep(0.01)  # polling interval, not a wait for the event
    return result


def start_up(agent):
    """'ended', 'running' once the SIGINT handler is in place, or 'starting'
    after LIMIT."""
    def state():
        if not agent.running():
            return 'ended'
        with open(f'/proc/{agent.pid}/status', encoding='ascii') as status:
            if int(re.search(r'SigCgt:\s*(\w+)', status.read())[1], 16) >> (signal.SIGINT - 1) & 1:
                return 'running'
        with open(f'/proc/{agent.pid}/stat', encoding='ascii') as stat:
            ticks = sum(map(int, stat.read().rsplit(')', 1)[1].split()[11:13]))
        if ticks > os.sysconf('SC_CLK_TCK'):  # a busy wait in the library: keep it off others' way
            os.setpriority(os.PRIO_PROCESS, agent.pid, 19)
        return None
    return until(state, LIMIT) or 'starting'


def drive(worker, agent, method, before, requests, end):
    """The scenario once started; returns the answers to the requests."""
    try:
        sender = worker.sim.wait_calls(method, before + 1, GRACE)[-1].sender
    except dbus.DBusException:
        return []  # the start-up call was lost
    stats = bus_driver(worker.conn, 'org.freedesktop.DBus.Debug.Stats')

    def rule_or_end():  # a failed allocation may lose the rule too
        try:
            return not agent.running() or stats.GetConnectionStats(sender)['MatchRules']
        except dbus.DBusException:
            return True
    until(rule_or_end, GRACE)
    calls = [worker.sim.start_call(AGENT_IFACE, *r[:2], *r[2]) for r in requests]
    answers = [worker.sim.result(c) for c in calls]
    if end == 'leave':
        worker.sim.leave('release')
    if end == 'SIGINT' or not until(lambda: not agent.running(), GRACE):
        agent.send_signal(signal.SIGINT)
    agent.wait(LIMIT)
    if end == 'leave':
        worker.sim.rejoin()
    return [(a.kind, a.error, a.signature, a.args) for a in answers]


Run = collections.namedtuple('Run', 'n met status texts fault')


def run_once(worker, scenario, mode, n, report):
    args, method, requests, end, _ = SCENARIOS[scenario]
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=worker.bus.address,
               LD_PRELOAD=os.environ['FAILING_MALLOC'], FAIL_ALLOC=str(n),
               FAIL_ALLOC_ALL=str(int(mode == 'all')), FAIL_ALLOC_REPORT=str(report))
    adapter_calls, before = (len(worker.sim.calls(m)) for m in ('DefaultAdapter', method))
    agent = Agent(args, env)
    try:
        state = start_up(agent)
        answers = drive(worker, agent, method, before, requests, end) if state == 'running' else []
        if state == 'starting':
            agent.send_signal(signal.SIGINT)  # its default action, as anywhere in start-up
        status, out, err = agent.wait(LIMIT)
    finally:
        agent.kill()
    where = f'{scenario}, {mode}, N={n}: status {status}, stdout {out!r}, stderr {err!r}'
    if state == 'starting' or status < 0:
        evidence = (report.read_bytes() if report.exists() else b'') + err
        ending = state if state == 'starting' else status
        faults = [name for name, (ended, sign) in LIBRARY_FAULTS.items()
                  if ended == ending and re.search(sign, evidence)]
        # Inside dbus_bus_get: no call has reached the daemon.
        assert faults and len(worker.sim.calls('DefaultAdapter')) == adapter_calls, \
            f'{where}\n{evidence.decode(errors="replace")}'
        assert status == (-signal.SIGINT if state == 'starting' else status), where
        return Run(n, True, status, [], faults[0])

    tokens = list(TOKEN.finditer(err))
    assert status in (0, 1) and b''.join(t[0] for t in tokens) == err, where
    texts = [t[1] for t in tokens]
    echoes = b'|'.join(re.escape(r[3].encode()) for r in requests if r[3])
    assert re.fullmatch(b'(' + echoes + b')*', out), where
    for request, answer in zip(requests, answers):
        assert answer == request[4] or answer[:2] == ('error', NO_REPLY), \
            f'{where}: {request[0]} got {answer}'
        assert answer != request[4] or request[3].encode() in out, where
        # A need-memory result: the library dispatches the request again.
        assert answer == request[4] or mode == 'all' or REPLY not in texts, where
    return Run(n, report.exists(), status, texts, None)


def sweep(workers, scenario, mode, folder):
    """Runs N = 1, 2, ... on every idle worker, up to the first clean run."""
    folder.mkdir()
    runs, n, clean = {}, 0, None
    with futures.ThreadPoolExecutor(WORKERS) as pool:
        idle, busy = list(workers), {}
        while busy or clean is None:
            while idle and clean is None:
                n, worker = n + 1, idle.pop()
                busy[pool.submit(run_once, worker, scenario, mode, n, folder / str(n))] = worker
            done, _ = futures.wait(busy, return_when=futures.FIRST_COMPLETED)
            for future in done:
                idle.append(busy.pop(future))
                run = runs[future.result().n] = future.result()
                clean = clean if run.met else min(clean or run.n, run.n)
    assert clean > 1, 'the first allocation did not fail: is the allocator preloaded?'
    runs = [runs[k] for k in sorted(runs) if k <= clean]
    faults = {f: [r.n for r in runs if r.fault == f] for f in LIBRARY_FAULTS}
    print(f'\n{scenario}, {mode}: {len(runs)} iterations, the last one clean; '
          f'status {dict(collections.Counter(r.status for r in runs))}; '
          f'library faults at N {({f: n for f, n in faults.items() if n})}; '
          f'texts {dict(collections.Counter(t.decode().strip() for r in runs for t in r.texts))}')
    return {t for r in runs for t in r.texts}


@pytest.mark.timeout(600)
@pytest.mark.parametrize('mode', ['once', 'all'])
@pytest.mark.parametrize('scenario', SCENARIOS)
def test_allocation_failures(workers, tmp_path, scenario, mode):
    texts = sweep(workers, scenario, mode, tmp_path / '1')
    # A site met at one N alone can move by an allocation when the bus's
    # messages arrive in other reads: a second pass then.
    if not SCENARIOS[scenario][4] <= texts:
        texts |= sweep(workers, scenario, mode, tmp_path / '2')
    assert SCENARIOS[scenario][4] <= texts
