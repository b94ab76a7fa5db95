/* SPDX-License-Identifier: Apache-2.0 */
/* Stand-alone reproducer of the libdbus faults the allocation-failure loop
 * meets inside dbus_bus_get (docs/libdbus-faults.md). For N = FIRST
 * (default 1), FIRST + 1, ... a child process makes its Nth allocation fail
 * (with "all": every one from the Nth on) and calls dbus_bus_get for the
 * system bus; every child that dies by a signal, or is still in the call
 * after 30 s (the call's own time-out is 25 s), is listed. On a private bus:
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

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);

static unsigned long calls, fail_at;
static int fail_all;

static int failing(void) { return fail_at && (++calls == fail_at || (fail_all && calls > fail_at)); }

void *malloc(size_t size) { return failing() ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return failing() ? NULL : __libc_calloc(count, size); }

void *realloc(void *block, size_t size) { return failing() ? NULL : __libc_realloc(block, size); }

int main(int argc, char *argv[])
{
    fail_all = argc > 1 && strcmp(argv[1], "all") == 0;
    int faults = 0;
    for (unsigned long n = argc > 2 ? strtoul(argv[2], NULL, 10) : 1;; ++n) {
        fflush(stdout);
        const pid_t child = fork();
        if (child == 0) {
            alarm(30);
            fail_at = n;
            dbus_bus_get(DBUS_BUS_SYSTEM, NULL);
            _exit(calls < n ? 3 : 0);  // 3: the Nth allocation never came
        }
        int status;
        struct rusage usage;
        if (child < 0 || wait4(child, &status, 0, &usage) < 0)
            return 2;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
            ++faults;
            printf("N=%lu: still in dbus_bus_get after 30 s, %ld s of them on the processor\n", n,
                   (long)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec));
        } else if (WIFSIGNALED(status)) {
            ++faults;
            printf("N=%lu: %s\n", n, strsignal(WTERMSIG(status)));
        } else if (WEXITSTATUS(status) == 3) {
            printf("N=%lu: no allocation failed; %d faults\n", n, faults);
            return faults > 0;
        }
    }
}
