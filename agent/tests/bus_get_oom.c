/* SPDX-License-Identifier: Apache-2.0 */
/* Stand-alone reproducer of the libdbus faults the allocation-failure loop
 * meets inside dbus_bus_get (docs/libdbus-faults.md). For N = FIRST
 * (default 1), FIRST + 1, ... a child process, with the loop's allocator
 * (failing_malloc.c) preloaded, has its Nth allocation fail (with "all":
 * every one from the Nth on) and calls dbus_bus_get for the system bus;
 * every child that dies by a signal, or is still in the call after 30 s
 * (the call's own time-out is 25 s), is listed. On a private bus:
 *   python3 sim/testbus.py -- build/default/agent/tests/bus_get_oom [once|all [FIRST]]
 * Exit status 1 when a fault showed. */
#include <dbus/dbus.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// The child: the allocator counts from its start, so N takes in what runs
// before the call.
static int call_bus(void)
{
    alarm(30);
    dbus_bus_get(DBUS_BUS_SYSTEM, NULL);
    return 0;
}

int main(int argc, char *argv[])
{
    if (argc > 1 && strcmp(argv[1], "--call") == 0)
        return call_bus();
    const char *all = argc > 1 && strcmp(argv[1], "all") == 0 ? "1" : "0";
    // In a folder of its own: failing_malloc opens the report by its name.
    char folder[] = "/tmp/bus_get_oom.XXXXXX";
    if (!mkdtemp(folder))
        return 2;
    char report[sizeof folder + 8];
    snprintf(report, sizeof report, "%s/report", folder);
    int faults = 0, result = -1;
    for (unsigned long n = argc > 2 ? strtoul(argv[2], NULL, 10) : 1; result < 0; ++n) {
        unlink(report);  // failing_malloc writes it when the Nth allocation comes
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            char at[32];
            snprintf(at, sizeof at, "%lu", n);
            setenv("FAIL_ALLOC", at, 1);
            setenv("FAIL_ALLOC_ALL", all, 1);
            setenv("FAIL_ALLOC_REPORT", report, 1);
            setenv("LD_PRELOAD", FAILING_MALLOC, 1);
            execl("/proc/self/exe", argv[0], "--call", (char *)NULL);
            _exit(2);
        }
        int status;
        struct rusage usage;
        if (child < 0 || wait4(child, &status, 0, &usage) < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 2)) {
            result = 2;
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            ++faults;
            printf("N=%lu: still in dbus_bus_get after 30 s, %ld s of them on the processor\n", n,
                   (long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec));
        } else if (WIFSIGNALED(status)) {
            ++faults;
            printf("N=%lu: %s\n", n, strsignal(WTERMSIG(status)));
        } else if (access(report, F_OK) != 0) {
            printf("N=%lu: no allocation failed; %d faults\n", n, faults);
            result = faults > 0;
        }
    }
    unlink(report);
    rmdir(folder);
    return result;
}
