// SPDX-License-Identifier: Apache-2.0
// Start-up timing seen from the bus: a monitor connection watches every
// message while this program starts the agent or the floor program, and takes
// the time from just before the exec to its RegisterAgent call reaching the
// bus, the agent's and the floor's alike. Both clocks are this process's, so the monitor's own wake-up cost is the
// same on both sides.
//
// Usage:
//   bench_startup RUNS FLOOR AGENT [AGENT-ARGS...]
//       alternates RUNS starts of each and prints
//       startup <agent|floor> <median-ns> <p10-ns> <p90-ns> <runs>
// With BENCH_CHILD_CPU set, every program started runs on that CPU alone,
// so that the agent and the floor always meet the same placement.

#include "bench_util.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

extern char **environ;

// No single step of a start-up or shutdown on this machine takes this long.
static constexpr int64_t event_deadline_ns = 30LL * 1000000000;
static constexpr int64_t grace_after_exit_ns = 2LL * 1000000000;

static DBusConnection *monitor = nullptr;

static void become_monitor()
{
    DBusError err;
    dbus_error_init(&err);
    monitor = dbus_bus_get_private(DBUS_BUS_SYSTEM, &err);
    if (!monitor) {
        fprintf(stderr, "bench_startup: cannot connect: %s\n", err.message);
        exit(1);
    }
    DBusMessage *call = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
    const char **rules = nullptr;
    dbus_uint32_t flags = 0;
    if (!call || !dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &rules, 0, DBUS_TYPE_UINT32, &flags,
                                           DBUS_TYPE_INVALID)) {
        fputs("bench_startup: out of memory\n", stderr);
        exit(1);
    }
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(monitor, call, -1, &err);
    dbus_message_unref(call);
    if (!reply) {
        fprintf(stderr, "bench_startup: cannot become a bus monitor: %s\n", err.message);
        exit(1);
    }
    dbus_message_unref(reply);
}

static void drop_monitor()
{
    dbus_connection_close(monitor);
    dbus_connection_unref(monitor);
    monitor = nullptr;
}

// The child inherits the affinity it is started with: this process takes
// the child's CPU for the moment of the start.
static void start_on_child_cpu(bool on)
{
    static cpu_set_t own;
    static const char *cpu = getenv("BENCH_CHILD_CPU");
    if (!cpu)
        return;
    if (on) {
        sched_getaffinity(0, sizeof own, &own);
        cpu_set_t child;
        CPU_ZERO(&child);
        CPU_SET(atoi(cpu), &child);
        sched_setaffinity(0, sizeof child, &child);
    } else {
        sched_setaffinity(0, sizeof own, &own);
    }
}

static pid_t spawn(char **argv)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    start_on_child_cpu(true);
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    start_on_child_cpu(false);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fprintf(stderr, "bench_startup: cannot start %s: %s\n", argv[0], strerror(rc));
        exit(1);
    }
    return pid;
}

// What one run waits for, and what it learnt on the way.
struct watch {
    std::string sender;  // the child's unique name once seen
    bool ready = false;
    bool gone = false;    // the child's name has left the bus
    bool reaped = false;  // waitpid has collected the child's status
    int status = 0;
};

static void look_at(watch &w, DBusMessage *msg)
{
    int type = dbus_message_get_type(msg);
    const char *sender = dbus_message_get_sender(msg);
    if (type == DBUS_MESSAGE_TYPE_METHOD_CALL && !w.ready && sender &&
        dbus_message_is_method_call(msg, "org.zelto.Adapter", "RegisterAgent")) {
        w.sender = sender;
        w.ready = true;
    } else if (type == DBUS_MESSAGE_TYPE_SIGNAL && !w.sender.empty() &&
               dbus_message_is_signal(msg, "org.freedesktop.DBus", "NameOwnerChanged")) {
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (dbus_message_get_args(msg, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner, DBUS_TYPE_STRING,
                                  &new_owner, DBUS_TYPE_INVALID) &&
            w.sender == name && new_owner[0] == '\0')
            w.gone = true;
    }
}

enum class until { ready, gone };

static bool reached(const watch &w, until what) { return what == until::ready ? w.ready : w.gone; }

// Reads monitor traffic until the chosen point is reached. Returns the time
// the deciding message was read, or -1 when the child ended first (before
// "gone") or the deadline passed.
static int64_t wait_for(watch &w, until what, pid_t child)
{
    int64_t deadline = now_ns() + event_deadline_ns;
    for (;;) {
        while (DBusMessage *msg = dbus_connection_pop_message(monitor)) {
            look_at(w, msg);
            dbus_message_unref(msg);
            if (reached(w, what))
                return now_ns();
        }
        // A child that has ended may still have messages on their way to the
        // monitor, so it gets a short grace instead of an immediate verdict.
        if (!w.reaped && waitpid(child, &w.status, WNOHANG) == child) {
            w.reaped = true;
            deadline = std::min(deadline, now_ns() + grace_after_exit_ns);
        }
        if (now_ns() > deadline) {
            if (w.reaped)
                fprintf(stderr, "bench_startup: the child ended (status %d) too early\n", w.status);
            else
                fputs("bench_startup: timed out waiting for the bus\n", stderr);
            return -1;
        }
        if (!dbus_connection_read_write(monitor, 100)) {
            fputs("bench_startup: the monitor connection ended\n", stderr);
            return -1;
        }
    }
}

// Collects the child once, whatever wait_for has done already.
static int reap(watch &w, pid_t pid)
{
    if (!w.reaped && waitpid(pid, &w.status, 0) == pid)
        w.reaped = true;
    return w.reaped ? w.status : -1;
}

// One start: returns nanoseconds from exec to ready, or -1.
static int64_t one_start(char **argv, bool agent)
{
    watch w;
    int64_t start = now_ns();
    pid_t pid = spawn(argv);
    int64_t ready = wait_for(w, until::ready, pid);
    if (ready < 0) {
        kill(pid, SIGKILL);
        reap(w, pid);
        return -1;
    }
    // The agent installs its signal handlers just after its last start-up
    // message, so SIGTERM may still find the default action: either way ends
    // the run.
    if (agent && !w.reaped)
        kill(pid, SIGTERM);
    if (wait_for(w, until::gone, pid) < 0) {
        kill(pid, SIGKILL);
        reap(w, pid);
        return -1;
    }
    int status = reap(w, pid);
    bool stopped = agent && status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    if (!stopped && !(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        fprintf(stderr, "bench_startup: %s ended with status %d\n", argv[0], status);
        return -1;
    }
    return ready - start;
}

static void report(const char *what, std::vector<int64_t> &v)
{
    long long p10 = percentile(v, 10), p50 = percentile(v, 50), p90 = percentile(v, 90);
    printf("startup %s %lld %lld %lld %zu\n", what, p50, p10, p90, v.size());
}

static int run_alternating(long runs, char **floor_argv, char **agent_argv)
{
    std::vector<int64_t> agent_times, floor_times;
    for (long i = 0; i < runs; ++i) {
        // Swap the order every other run so neither always starts on a warm cache.
        for (int k = 0; k < 2; ++k) {
            bool agent = ((i + k) % 2) == 0;
            int64_t t = one_start(agent ? agent_argv : floor_argv, agent);
            if (t < 0)
                return 1;
            (agent ? agent_times : floor_times).push_back(t);
        }
    }
    report("agent", agent_times);
    report("floor", floor_times);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        fputs("usage: bench_startup RUNS FLOOR AGENT [AGENT-ARGS...]\n", stderr);
        return 2;
    }
    long runs = strtol(argv[1], nullptr, 10);
    if (runs < 1) {
        fputs("bench_startup: RUNS must be a positive number\n", stderr);
        return 2;
    }
    char *floor_argv[] = {argv[2], nullptr};
    become_monitor();
    int status = run_alternating(runs, floor_argv, argv + 3);
    drop_monitor();
    return status;
}
