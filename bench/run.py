#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Benchmarks of the pairing agent and the lights module against their floors.

    bench/run.py            build in release mode, measure, print the table
    bench/run.py --smoke    a handful of iterations, nothing judged; exit 0
                            when every step ran
    bench/run.py --build-dir DIR
                            use an existing build instead of building

The full run needs root: its lights figures are taken in a private mount
namespace, because umockdev's preload library, which the tests use instead,
adds work of its own to every system call measured. The smoke run uses the
preload and runs as anyone. dbus-daemon, python3-dbusmock, umockdev and
valgrind come from scripts/setup.sh.
Every figure is a ratio to a floor taken in the same run: absolute numbers
on a shared machine say little.
"""

import argparse
import contextlib
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import dbus

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'sim'))
import testbus  # noqa: E402  (the team's private bus, started the same way as in the tests)

PYTHON = '/usr/bin/python3'
PASSKEY = '123456'
FLOOR_PATH = '/bench/floor'

# Targets: measured / floor must not exceed these.
LATENCY_TARGET = 1.10
STARTUP_TARGET = 1.2
SETCOST_TARGET = 1.05
# A floor is not a floor only when even a row's largest ratio lies this far
# below 1: a program at its floor's own speed comes out a percent or two on
# either side of it (bench/README.md, "Spread").
FLOOR_MARGIN = 0.02

# Every step that waits on another process gives up after this long.
STEP_TIMEOUT = 300

FULL = {'latency': 2000, 'latency_blocks': 5, 'startups': 21, 'startup_blocks': 5,
        'set_calls': 100000, 'set_repetitions': 7, 'callgrind_calls': 2000}
SMOKE = {'latency': 20, 'latency_blocks': 2, 'startups': 3, 'startup_blocks': 2,
         'set_calls': 200, 'set_repetitions': 2, 'callgrind_calls': 10}

LIGHTS = ('backlight', 'buttons', 'attention', 'battery', 'notifications')
METHODS = ('RequestPinCode', 'RequestPasskey', 'RequestConfirmation', 'Authorize', 'all')

# Run inside a fresh mount namespace: a tmpfs over /sys/class holding the LED
# attributes the module writes, then the command itself. The module names
# them: lightsctl's status of it ($1 and $2), run on the still empty tmpfs,
# where every attribute is missing.
LED_TREE = r'''
set -e
mount -t tmpfs bench-leds /sys/class
attributes=$("$1" -m "$2" status | sed -n 's/^[A-Z_]* \(.*\): missing$/\1/p')
[ -n "$attributes" ]
echo "$attributes" | while read -r attribute; do
    mkdir -p "${attribute%/*}"
    : > "$attribute"
done
shift 2
exec "$@"
'''

# Set by main(): None for the mount namespace, else umockdev's preload.
LED_PRELOAD = [None]


def fail(message):
    sys.stderr.write(f'bench: {message}\n')
    sys.exit(1)


def in_led_tree(paths, argv):
    """argv beside a private LED tree holding the attributes of the build's
    module: in a mount namespace, or redirected by the preload library (smoke
    runs)."""
    if LED_PRELOAD[0]:
        preloaded = ['env', f'LD_PRELOAD={LED_PRELOAD[0]}']
        return ([os.path.join(ROOT, 'lights', 'tests', 'with-fake-leds.sh')] + preloaded
                + [paths.loader, '-m', paths.module, '--'] + preloaded + argv)
    return (['unshare', '-m', '--propagation', 'private', 'sh', '-c', LED_TREE, 'sh', paths.loader, paths.module]
            + argv)


def build_fact(build, name):
    """A fact of the build, from the build-facts.sh its configure wrote;
    '' when it has none."""
    path = os.path.join(build, 'build-facts.sh')
    if not os.path.exists(path):
        return ''
    with open(path, encoding='utf-8') as facts:
        for line in facts:
            if line.startswith(name + '='):
                value = shlex.split(line.split('=', 1)[1])
                return value[0] if value else ''
    return ''


# Where things run (set by main): the bus, the daemon simulator and the
# measuring clients on one CPU, every measured program and its floor on
# another (the same one when there is only one). Left to the scheduler, the
# agent and its floor could land differently from one run to the next, one
# beside the bus and the client and the other not (bench/README.md,
# Placement, says what that did to the ratios).
CPUS = {'all': None, 'infra': None, 'measured': None}


def pinned(which):
    """A preexec_fn that starts a child on the given CPUs."""
    cpus = CPUS[which]
    return (lambda: os.sched_setaffinity(0, cpus)) if cpus else None


def run(argv, stdout_to_null=False, cpus='infra', env=None):
    """Runs a step to its end and returns its standard output."""
    result = subprocess.run(argv, stdout=subprocess.DEVNULL if stdout_to_null else subprocess.PIPE,
                            text=True, timeout=STEP_TIMEOUT, check=False,
                            preexec_fn=pinned(cpus), env=env)
    if result.returncode != 0:
        fail(f'{" ".join(argv[:3])}... ended with status {result.returncode}')
    return result.stdout


def read_line(process, timeout=STEP_TIMEOUT):
    """The next line a started process prints, waiting at most timeout seconds."""
    try:
        return testbus.read_line(process.stdout.fileno(), time.monotonic() + timeout,
                                 process.args[0]).strip()
    except (TimeoutError, EOFError) as e:
        fail(str(e))
        return ''


def peak_rss_kib(pid):
    with open(f'/proc/{pid}/status', encoding='ascii') as status:
        for line in status:
            if line.startswith('VmHWM:'):
                return int(line.split()[1])
    fail(f'no VmHWM for process {pid}')
    return 0


class Paths:
    """Where the programs of one build are."""

    def __init__(self, build):
        self.build = build
        variant = build_fact(build, 'LIGHTS_VARIANT') or 'default'
        self.agent = os.path.join(build, 'agent', 'agent')
        self.module = os.path.join(build, 'lights', f'lights.{variant}.so')
        self.loader = os.path.join(build, 'lightsctl', 'lightsctl')
        self.bench = {name: os.path.join(build, 'bench', f'bench_{name}')
                      for name in ('floor_responder', 'latency', 'startup', 'startup_floor',
                                   'setcost')}
        for path in [self.agent, self.module, self.loader] + list(self.bench.values()):
            if not os.path.exists(path):
                fail(f'{path} is missing: build first')


# ---- 1 and 4: agent reply latency and memory -------------------------------

def child_env():
    return dict(os.environ, BENCH_CHILD_CPU=str(min(CPUS['measured'])))


def spread(ratios):
    """The median of per-block ratios, and their smallest and largest."""
    return statistics.median(ratios), min(ratios), max(ratios)


@contextlib.contextmanager
def idle_agent(paths, bus, simulator):
    """The agent on the measured CPU, registered and idle: its process id, unique
    name and object path. SIGTERM ends it, and it has to exit 0."""
    agent = subprocess.Popen([paths.agent, PASSKEY], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, preexec_fn=pinned('measured'))
    connection = dbus.bus.BusConnection(bus.address)
    try:
        control = connection.get_object(simulator.unique, '/', introspect=False)
        _, name, _, args = control.WaitForCall('RegisterAgent', 1, dbus_interface='org.zelto.Sim',
                                               timeout=STEP_TIMEOUT)[0]
        testbus.wait_running(connection, str(name), STEP_TIMEOUT)
        yield agent.pid, str(name), str(args[0])
    except (dbus.DBusException, TimeoutError) as e:
        fail(f'the agent did not get to its loop: {e}')
    finally:
        connection.close()
        testbus.end_process(agent, 10)
    if agent.returncode != 0:
        fail(f'the agent ended with status {agent.returncode}')


def agent_latency_and_memory(paths, sizes, bus, simulator):
    with idle_agent(paths, bus, simulator) as (pid, name, path):
        memory = peak_rss_kib(pid)
        floor = subprocess.Popen([paths.bench['floor_responder'], FLOOR_PATH],
                                 stdout=subprocess.PIPE, preexec_fn=pinned('measured'))
        try:
            floor_name = read_line(floor)
            # Several blocks, each giving its own ratio: one burst of load
            # elsewhere then moves one block, and the blocks' spread shows it.
            blocks = [run([paths.bench['latency'], str(sizes['latency']), name, path,
                           floor_name, FLOOR_PATH]) for _ in range(sizes['latency_blocks'])]
        finally:
            testbus.end_process(floor, 10)
    pairs = {}  # method -> [(agent (p50, p99), floor (p50, p99)) per block]
    for out in blocks:
        block = {}
        for line in out.splitlines():
            _, target, method, p50, p99, _ = line.split()
            block[(int(target), method)] = (int(p50), int(p99))
        for method in METHODS:
            pairs.setdefault(method, []).append((block[(0, method)], block[(1, method)]))
    latency = {}
    for method, values in pairs.items():
        latency[method] = {
            q: (statistics.median(a[i] for a, _ in values), statistics.median(f[i] for _, f in values),
                spread([a[i] / f[i] for a, f in values]))
            for i, q in enumerate(('p50', 'p99'))}
    return latency, memory


# ---- 2: agent start-up -------------------------------------------------------

def agent_startup(paths, sizes):
    times = {'agent': [], 'floor': []}
    ratios = []
    for _ in range(sizes['startup_blocks']):
        out = run([paths.bench['startup'], str(sizes['startups']), paths.bench['startup_floor'],
                   paths.agent, PASSKEY], env=child_env())
        block = {}
        for line in out.splitlines():
            _, what, median, _, _, _ = line.split()
            block[what] = int(median)
            times[what].append(int(median))
        ratios.append(block['agent'] / block['floor'])
    return (statistics.median(times['agent']), statistics.median(times['floor']),
            spread(ratios), sizes['startups'] * sizes['startup_blocks'])


# ---- 3 and 4: lights module --------------------------------------------------

def set_cost(paths, sizes):
    """Each repetition is a process of its own: where code and data land in
    memory moves a process's ratio by a percent or two either way and holds
    for its whole life, so only fresh processes let that cancel out."""
    runs = {}
    for _ in range(sizes['set_repetitions']):
        out = run(in_led_tree(paths, [paths.bench['setcost'], paths.module, 'run', str(sizes['set_calls']),
                                      '1', '1', '4']), cpus='all')
        for line in out.splitlines():
            _, light, threads, module_rate, floor_rate, ratio, _, _ = line.split()
            runs.setdefault((light, int(threads)), []).append(
                (float(module_rate), None if floor_rate == '-' else float(floor_rate),
                 None if ratio == '-' else float(ratio)))
    result = {}
    for key, values in runs.items():
        floors = [f for _, f, _ in values if f is not None]
        ratios = [r for _, _, r in values if r is not None]
        result[key] = (statistics.median(m for m, _, _ in values),
                       statistics.median(floors) if floors else None,
                       spread(ratios) if ratios else None)
    return result


CALLGRIND_LINE = re.compile(r'^\s*([\d,]+)\s+\([^)]*\)\s+(\S.*)$')


def inclusive_costs(report):
    """Function name -> largest inclusive Ir in a callgrind_annotate listing."""
    costs = {}
    for line in report.splitlines():
        m = CALLGRIND_LINE.match(line)
        if not m:
            continue
        where = m.group(2).split(' [')[0]
        function = where.split(':', 1)[1] if ':' in where else where
        function = function.split('(')[0].split('@')[0].strip()
        costs[function] = max(costs.get(function, 0), int(m.group(1).replace(',', '')))
    return costs


def instructions_per_call(paths, sizes):
    """User-space instructions per set call, the floor's system-call wrappers
    taken off."""
    calls = sizes['callgrind_calls']
    result = {}
    with tempfile.TemporaryDirectory(prefix='bench-callgrind-') as folder:
        # The same code without its debug sections: this valgrind cannot read
        # every DWARF 5 form that clang writes, and needs no line numbers here.
        module = os.path.join(folder, os.path.basename(paths.module))
        run(['objcopy', '--strip-debug', paths.module, module])
        for light in LIGHTS:
            out = os.path.join(folder, f'{light}.out')
            run(in_led_tree(paths, ['valgrind', '--tool=callgrind', '--quiet',
                                    f'--callgrind-out-file={out}',
                                    '--toggle-collect=measured_set',
                                    '--toggle-collect=measured_floor',
                                    paths.bench['setcost'], module, 'callgrind', light,
                                    str(calls)]))
            report = subprocess.run(['callgrind_annotate', '--inclusive=yes',
                                     '--threshold=100', out], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, check=True,
                                    timeout=STEP_TIMEOUT).stdout
            costs = inclusive_costs(report)
            if 'measured_set' not in costs:
                fail(f'callgrind collected nothing for {light}')
            through_module = costs['measured_set'] / calls
            floor = costs.get('measured_floor', 0) / calls
            result[light] = through_module - floor
    return result


def module_memory(paths):
    """Peak RSS of a process holding the module with every light open."""
    holder = subprocess.Popen(in_led_tree(paths, [paths.bench['setcost'], paths.module, 'hold']),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        if read_line(holder) != 'ready':
            fail('bench_setcost hold did not get ready')
        memory = peak_rss_kib(holder.pid)
    finally:
        holder.stdin.close()
        status = holder.wait(STEP_TIMEOUT)
    if status != 0:
        fail(f'bench_setcost hold ended with status {status}')
    return memory


def loader_memory(paths):
    """Peak RSS of the loader tool setting every light once, as GNU time
    reads it from the kernel (%M) when the tool has exited."""
    with tempfile.TemporaryDirectory(prefix='bench-rss-') as folder:
        report = os.path.join(folder, 'peak')
        # The preload, when there is one, goes to the tool alone.
        argv = ['/usr/bin/time', '-f', '%M', '-o', report]
        argv += ['env', f'LD_PRELOAD={LED_PRELOAD[0]}'] if LED_PRELOAD[0] else []
        argv += [paths.loader, '-m', paths.module]
        for light in LIGHTS:
            argv += ['-c', 'ff00ff00', light]
        run(in_led_tree(paths, argv), stdout_to_null=True)
        with open(report, encoding='ascii') as f:
            return int(f.read().split()[-1])


# ---- the table ---------------------------------------------------------------

def verdict(ratio, low, high, target):
    """Judged on the median ratio; a spread wholly below 1, by more than the
    noise, means the floor did more than what it measures, which the
    benchmark must not allow."""
    if high < 1.0 - FLOOR_MARGIN:
        return 'FLOOR IS NOT A FLOOR: fix the benchmark'
    if round(ratio, 3) <= target:
        return 'met'
    return f'missed by {(ratio / target - 1) * 100:.1f}%'


def print_table(latency, startup, setcost, instructions, agent_rss, module_rss, loader_rss,
                smoke):
    rows = []

    def row(measure, value, floor, ratios=None, target=None):
        if ratios is None:
            rows.append((measure, value, floor, '-', '-'))
            return
        ratio, low, high = ratios
        judged = '-'
        if target is not None:
            judged = f'<= {target}  ' + ('(smoke)' if smoke else verdict(ratio, low, high, target))
        rows.append((measure, value, floor, f'{ratio:.3f} ({low:.3f}-{high:.3f})', judged))

    for method in METHODS:
        for q in ('p50', 'p99'):
            agent, floor, ratios = latency[method][q]
            row(f'1. reply latency {method} {q}', f'{agent / 1000:.1f} us', f'{floor / 1000:.1f} us',
                ratios, LATENCY_TARGET)
    agent, floor, ratios, runs = startup
    row(f'2. start-up to RegisterAgent, {runs} runs each', f'{agent / 1e6:.2f} ms',
        f'{floor / 1e6:.2f} ms', ratios, STARTUP_TARGET)
    for light in LIGHTS:
        row(f'3. set {light}: instructions/call beyond its system calls',
            f'{max(instructions[light], 0):.0f}', 'syscall wrappers taken off')
    for light in LIGHTS:
        for threads in (1, 4):
            module_rate, floor_rate, ratios = setcost[(light, threads)]
            row(f'3. set {light}, {threads} thread{"s" if threads > 1 else ""}: calls/s (check)',
                f'{module_rate:,.0f}', f'{floor_rate:,.0f}' if floor_rate else 'no syscalls',
                ratios, SETCOST_TARGET if threads == 1 and ratios else None)
    row('4. peak RSS, idle registered agent', f'{agent_rss} KiB', '-')
    row('4. peak RSS, module open in bench_setcost', f'{module_rss} KiB', '-')
    row('4. peak RSS, lightsctl setting every light', f'{loader_rss} KiB', '-')

    header = ('measure', 'measured', 'floor', 'ratio (spread)', 'target')
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]

    def line(cells):
        return '| ' + ' | '.join(str(c).ljust(w) for c, w in zip(cells, widths)) + ' |'
    print(line(header))
    print('|' + '|'.join('-' * (w + 2) for w in widths) + '|')
    for r in rows:
        print(line(r))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--smoke', action='store_true',
                        help='a handful of iterations, no figures judged')
    parser.add_argument('--build-dir', help='use this build, do not build')
    args = parser.parse_args()
    sizes = SMOKE if args.smoke else FULL

    if not args.smoke and os.geteuid() != 0:
        fail('the full run needs root for its private mount namespace (see the top of '
             'bench/run.py); --smoke runs as anyone')
    for tool in ('unshare', 'valgrind', 'callgrind_annotate', 'objcopy'):
        if not shutil.which(tool):
            fail(f'{tool} not found; run scripts/setup.sh')
    if args.build_dir:
        build = os.path.abspath(args.build_dir)
    else:
        # Only what is measured: the whole tree's tests are not needed here.
        step = [os.path.join(ROOT, 'scripts', 'build.sh'), 'release', 'bench_all']
        if subprocess.run(step, stdout=subprocess.DEVNULL, check=False).returncode != 0:
            fail(f'{" ".join(step)} failed')
        build = os.path.join(ROOT, 'build', 'release')
    paths = Paths(build)
    cpus = sorted(os.sched_getaffinity(0))
    CPUS.update(all=set(cpus), infra={cpus[0]}, measured={cpus[-1]})
    # This process, and so the bus, the simulator and the clients it starts.
    os.sched_setaffinity(0, CPUS['infra'])
    if args.smoke:
        LED_PRELOAD[0] = build_fact(build, 'UMOCKDEV_PRELOAD')
        if not os.path.exists(LED_PRELOAD[0]):
            fail(f'umockdev\'s preload library {LED_PRELOAD[0]!r} is missing; run scripts/setup.sh')

    bus = testbus.start()
    log = tempfile.NamedTemporaryFile(prefix='bench-sim-', suffix='.log', delete=False)
    log.close()
    simulator = None
    try:
        simulator = testbus.start_simulator(bus.address, log=log.name, timeout=STEP_TIMEOUT,
                                            python=PYTHON)
        latency, agent_rss = agent_latency_and_memory(paths, sizes, bus, simulator)
        startup = agent_startup(paths, sizes)
    except testbus.SimulatorError as e:
        fail(str(e))
    finally:
        if simulator:
            simulator.stop(10)
        bus.stop()
        os.unlink(log.name)
    setcost = set_cost(paths, sizes)
    instructions = instructions_per_call(paths, sizes)
    module_rss = module_memory(paths)
    loader_rss = loader_memory(paths)

    print(f'build: {build}{"  (smoke run: figures not judged)" if args.smoke else ""}')
    print(f'CPUs: bus, simulator and clients on {min(CPUS["infra"])}, agent, module and floors '
          f'on {min(CPUS["measured"])}')
    print(f'ratio: median of {sizes["latency_blocks"]} latency blocks of {sizes["latency"]} '
          f'calls per method and target, {sizes["startup_blocks"]} start-up blocks, '
          f'{sizes["set_repetitions"]} set-cost processes of {sizes["set_calls"]} calls; '
          f'(spread): the smallest and largest of them; instructions: '
          f'{sizes["callgrind_calls"]} calls under callgrind')
    print_table(latency, startup, setcost, instructions, agent_rss, module_rss, loader_rss,
                args.smoke)
    return 0


if __name__ == '__main__':
    sys.exit(main())
