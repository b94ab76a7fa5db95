// SPDX-License-Identifier: Apache-2.0
// Cost of the lights module's set operations, loaded as the platform loads
// it (dlopen, HMI, open), next to the floor: the same open/write/close system
// calls on the same attribute files in a plain loop.
//
// Usage:
//   bench_setcost MODULE run ITERATIONS REPETITIONS THREADS [THREADS...]
//       for every light and thread count, REPETITIONS measurements of
//       ITERATIONS calls each through the module and as many floor calls,
//       and prints the rates, the median of the repetitions' cost ratios
//       (module time per call over the floor's) and their smallest and
//       largest:
//       setcost <light> <threads> <module-calls/s> <floor-calls/s|-> <ratio|-> <min|-> <max|->
//       One thread runs pinned to one CPU, and module and floor alternate
//       in blocks of a few calls, each timed: the machine's fast and slow
//       phases (a CPU's clock, another tenant) last far longer than a block,
//       so both sides of a pair of blocks meet the same phase, and the
//       median of the pairs' ratios is the repetition's ratio. Several
//       threads alternate whole rounds instead; no block is short enough to
//       time across threads. bench/run.py asks for one repetition a
//       process and starts several: a process's memory layout biases its
//       ratio for its whole life.
//   bench_setcost MODULE callgrind LIGHT ITERATIONS
//       ITERATIONS calls through measured_set, then as many floor rounds
//       through measured_floor, for valgrind --toggle-collect
//   bench_setcost MODULE hold
//       opens every light, prints "ready", closes them at end of input
// The attribute files must exist (under a private mount in the benchmark).
// After each light the files are read back, and a value other than what
// the module is known to write ends the program with status 1.

#include "bench_util.h"

#include <hardware/hardware.h>
#include <hardware/lights.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

// An attribute as the module names it: its exported pointer to the path,
// which load_module reads into path.
struct attribute_write {
    const char *symbol;
    const char *text;
    size_t length;
    const char *path;
};

// One measured light: the state handed to it, the light that must be dark
// first (the indicator is shared), and the writes the module makes for it.
struct light_case {
    const char *light;
    light_state_t state;
    const char *dark_first;
    attribute_write writes[2];
    int write_count;
};

#define TEXT(t) t, sizeof t - 1

// Alpha bytes set on purpose: the module has to strip them.
static light_case cases[] = {
    {LIGHT_ID_BACKLIGHT, {0xFFFFFFFFu, 0, 0, 0, 0}, nullptr, {{"LCD_BACKLIGHT_FILE", TEXT("255\n"), nullptr}, {}}, 1},
    {LIGHT_ID_BUTTONS, {0xFF000001u, 0, 0, 0, 0}, nullptr, {{"BUTTON_FILE", TEXT("255\n"), nullptr}, {}}, 1},
    {LIGHT_ID_ATTENTION, {0xFFFFFFFFu, 1, 500, 500, 0}, nullptr, {}, 0},
    {LIGHT_ID_BATTERY,
     {0xFFFF0000u, 0, 0, 0, 0},
     LIGHT_ID_NOTIFICATIONS,
     {{"AMBER_LED_FILE", TEXT("1\n"), nullptr}, {"GREEN_LED_FILE", TEXT("0\n"), nullptr}},
     2},
    {LIGHT_ID_NOTIFICATIONS,
     {0xFFFF0000u, 0, 0, 0, 0},
     LIGHT_ID_BATTERY,
     {{"AMBER_LED_FILE", TEXT("1\n"), nullptr}, {"GREEN_LED_FILE", TEXT("0\n"), nullptr}},
     2},
};
#undef TEXT
static constexpr size_t case_count = sizeof cases / sizeof cases[0];

static light_device_t *devices[case_count];

static size_t case_index(const char *light)
{
    for (size_t i = 0; i < case_count; ++i)
        if (strcmp(cases[i].light, light) == 0)
            return i;
    return case_count;
}

static void *module_handle = nullptr;

static void load_module(const char *path)
{
    module_handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!module_handle) {
        fprintf(stderr, "bench_setcost: %s\n", dlerror());
        exit(1);
    }
    auto *module = static_cast<hw_module_t *>(dlsym(module_handle, "HMI"));
    if (!module || module->tag != HARDWARE_MODULE_TAG) {
        fprintf(stderr, "bench_setcost: %s has no module descriptor\n", path);
        exit(1);
    }
    for (light_case &c : cases) {
        for (int w = 0; w < c.write_count; ++w) {
            auto *exported = static_cast<const char *const *>(dlsym(module_handle, c.writes[w].symbol));
            if (!exported || !*exported) {
                fprintf(stderr, "bench_setcost: %s exports no %s\n", path, c.writes[w].symbol);
                exit(1);
            }
            c.writes[w].path = *exported;
        }
    }
    for (size_t i = 0; i < case_count; ++i) {
        hw_device_t *device = nullptr;
        int rc = module->methods->open(module, cases[i].light, &device);
        if (rc != 0 || !device) {
            fprintf(stderr, "bench_setcost: open %s: %d\n", cases[i].light, rc);
            exit(1);
        }
        devices[i] = reinterpret_cast<light_device_t *>(device);
    }
}

static void unload_module()
{
    for (light_device_t *&device : devices) {
        device->common.close(&device->common);
        device = nullptr;
    }
    dlclose(module_handle);
    module_handle = nullptr;
}

static void make_dark(const char *light)
{
    if (!light)
        return;
    const light_state_t off = {0, 0, 0, 0, 0};
    light_device_t *device = devices[case_index(light)];
    device->set_light(device, &off);
}

// Kept out of line and unmangled so callgrind can collect exactly these.
extern "C" __attribute__((noinline)) void measured_set(light_device_t *device, const light_state_t *state, long calls)
{
    for (long i = 0; i < calls; ++i)
        device->set_light(device, state);
}

static void floor_calls(const light_case *c, long calls)
{
    for (long i = 0; i < calls; ++i) {
        for (int w = 0; w < c->write_count; ++w) {
            int fd = open(c->writes[w].path, O_WRONLY);
            if (fd < 0)
                continue;
            ssize_t ignored = write(fd, c->writes[w].text, c->writes[w].length);
            (void)ignored;
            close(fd);
        }
    }
}

extern "C" __attribute__((noinline)) void measured_floor(const light_case *c, long calls) { floor_calls(c, calls); }

static int check_files(const light_case &c)
{
    for (int w = 0; w < c.write_count; ++w) {
        char buf[32] = {};
        int fd = open(c.writes[w].path, O_RDONLY);
        ssize_t n = fd < 0 ? -1 : read(fd, buf, sizeof buf - 1);
        if (fd >= 0)
            close(fd);
        if (n < 0 || strcmp(buf, c.writes[w].text) != 0) {
            fprintf(stderr, "bench_setcost: %s left \"%s\" in %s, expected \"%s\"\n", c.light,
                    n < 0 ? strerror(errno) : buf, c.writes[w].path, c.writes[w].text);
            return 1;
        }
    }
    return 0;
}

// Calls per second of one round: `total` calls shared out over `threads`
// threads, timed from the first thread's start to the last one's end (each
// thread reads the clock itself: a short round can be over before the thread
// that released it is scheduled again).
static double timed_round(size_t index, bool through_module, int threads, long total)
{
    const light_case &c = cases[index];
    long calls = std::max(1L, total / threads);
    std::vector<int64_t> begins(static_cast<size_t>(threads), 0);
    std::vector<int64_t> ends(static_cast<size_t>(threads), 0);
    pthread_barrier_t start;
    pthread_barrier_init(&start, nullptr, unsigned(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            pthread_barrier_wait(&start);
            begins[size_t(t)] = now_ns();
            if (through_module)
                measured_set(devices[index], &c.state, calls);
            else
                measured_floor(&c, calls);
            ends[size_t(t)] = now_ns();
        });
    for (std::thread &w : workers)
        w.join();
    pthread_barrier_destroy(&start);
    int64_t took = *std::max_element(ends.begin(), ends.end()) - *std::min_element(begins.begin(), begins.end());
    return double(calls) * threads * 1e9 / double(took > 0 ? took : 1);
}

static double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Calls per block of the single-thread measurement: long enough that
// reading the clock is a small part of it, short enough to sit inside one
// of the machine's phases.
static constexpr long block_calls = 16;

struct measurement {
    double module_rate, floor_rate, ratio;
};

// One thread: module and floor blocks alternate, the order swapped every
// pair so that neither always runs second.
static measurement interleaved(size_t index, long calls)
{
    const light_case &c = cases[index];
    long pairs = std::max(1L, calls / block_calls);
    std::vector<double> ratios;
    ratios.reserve(size_t(pairs));
    int64_t module_ns = 0, floor_ns = 0;
    for (long p = 0; p < pairs; ++p) {
        int64_t took[2];
        for (int k = 0; k < 2; ++k) {
            bool through_module = (k == 0) == (p % 2 == 0);
            int64_t begin = now_ns();
            if (through_module)
                measured_set(devices[index], &c.state, block_calls);
            else
                measured_floor(&c, block_calls);
            took[through_module ? 0 : 1] = std::max<int64_t>(now_ns() - begin, 1);
        }
        module_ns += took[0];
        floor_ns += took[1];
        ratios.push_back(double(took[0]) / double(took[1]));
    }
    double total = double(pairs * block_calls) * 1e9;
    return {total / double(module_ns), total / double(floor_ns), median(ratios)};
}

// Several threads: one whole round through the module, then one of the floor.
static measurement in_rounds(size_t index, int threads, long calls)
{
    double module_rate = timed_round(index, true, threads, calls);
    double floor_rate = timed_round(index, false, threads, calls);
    return {module_rate, floor_rate, floor_rate / module_rate};
}

// The single-thread rows run on one CPU, the last this process may use;
// the others on all of them.
static cpu_set_t all_cpus;

static void run_on(int threads)
{
    cpu_set_t chosen = all_cpus;
    if (threads == 1) {
        CPU_ZERO(&chosen);
        for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
            if (CPU_ISSET(cpu, &all_cpus)) {
                CPU_SET(cpu, &chosen);
                break;
            }
        }
    }
    sched_setaffinity(0, sizeof chosen, &chosen);
}

static int run(long calls, int repetitions, const std::vector<int> &thread_counts)
{
    sched_getaffinity(0, sizeof all_cpus, &all_cpus);
    for (size_t i = 0; i < case_count; ++i) {
        make_dark(cases[i].dark_first);
        for (int threads : thread_counts) {
            run_on(threads);
            std::vector<double> module_rates, floor_rates, ratios;
            for (int r = 0; r < repetitions; ++r) {
                if (cases[i].write_count == 0) {
                    module_rates.push_back(timed_round(i, true, threads, calls));
                    continue;
                }
                measurement m = threads == 1 ? interleaved(i, calls) : in_rounds(i, threads, calls);
                module_rates.push_back(m.module_rate);
                floor_rates.push_back(m.floor_rate);
                ratios.push_back(m.ratio);
            }
            if (check_files(cases[i]))
                return 1;
            if (floor_rates.empty())
                printf("setcost %s %d %.0f - - - -\n", cases[i].light, threads, median(module_rates));
            else
                printf("setcost %s %d %.0f %.0f %.4f %.4f %.4f\n", cases[i].light, threads, median(module_rates),
                       median(floor_rates), median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                       *std::max_element(ratios.begin(), ratios.end()));
            fflush(stdout);
        }
    }
    return 0;
}

static int callgrind(const char *light, long calls)
{
    size_t i = case_index(light);
    if (i == case_count) {
        fprintf(stderr, "bench_setcost: no light %s\n", light);
        return 2;
    }
    make_dark(cases[i].dark_first);
    // One call of each outside the collected region takes the first-use costs
    // (symbol binding, first touch of the pages).
    devices[i]->set_light(devices[i], &cases[i].state);
    floor_calls(&cases[i], 1);
    measured_set(devices[i], &cases[i].state, calls);
    measured_floor(&cases[i], calls);
    return check_files(cases[i]);
}

static int hold()
{
    puts("ready");
    fflush(stdout);
    // bench/run.py closes standard input to end the hold.
    char buf[256];
    for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR))
            return 0;
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fputs("usage: bench_setcost MODULE run ITERATIONS REPETITIONS THREADS [THREADS...]\n"
              "       bench_setcost MODULE callgrind LIGHT ITERATIONS\n"
              "       bench_setcost MODULE hold\n",
              stderr);
        return 2;
    }
    const char *module = argv[1];
    const char *mode = argv[2];
    int status = 2;
    if (strcmp(mode, "run") == 0 && argc >= 6) {
        long calls = strtol(argv[3], nullptr, 10);
        int repetitions = atoi(argv[4]);
        std::vector<int> thread_counts;
        for (int a = 5; a < argc; ++a)
            thread_counts.push_back(atoi(argv[a]));
        if (calls < 1 || repetitions < 1 ||
            std::any_of(thread_counts.begin(), thread_counts.end(), [](int t) { return t < 1; })) {
            fputs("bench_setcost: counts must be positive\n", stderr);
            return 2;
        }
        load_module(module);
        status = run(calls, repetitions, thread_counts);
    } else if (strcmp(mode, "callgrind") == 0 && argc == 5) {
        long calls = strtol(argv[4], nullptr, 10);
        if (calls < 1)
            return 2;
        load_module(module);
        status = callgrind(argv[3], calls);
    } else if (strcmp(mode, "hold") == 0 && argc == 3) {
        load_module(module);
        status = hold();
    } else {
        fputs("bench_setcost: unknown mode or wrong arguments\n", stderr);
        return 2;
    }
    unload_module();
    return status;
}
