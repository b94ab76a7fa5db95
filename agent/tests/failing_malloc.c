/* SPDX-License-Identifier: Apache-2.0 */
/* Preloaded into the agent by the allocation-failure loop: counts every
 * malloc, calloc and realloc of the process, the C library's own included
 * (strdup, stdio), and fails the Nth. Failing stops when the program ends
 * (main returns or exit is called): what runs then is the C library's and,
 * in a coverage build, the profiling runtime's, which must write its counts.
 *   FAIL_ALLOC=N         the call to fail, counted from 1 (unset: none)
 *   FAIL_ALLOC_ALL=1     every call from the Nth on fails, not the Nth alone
 *   FAIL_ALLOC_REPORT=F  written when the Nth call is made: its stack; a
 *                        crash then adds "signal S" and the stack it died on */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *block, size_t size);

typedef int main_function(int, char **, char **);
typedef void step(void);

// The agent has one thread.
static unsigned long calls, fail_at;
static int fail_all;
static const char *report;
static int (*real_start)(main_function *, int, char **, step *, step *, step *, void *);
static main_function *real_main;
static void (*real_exit)(int) __attribute__((noreturn));

static void write_stack(const char *heading)
{
    const int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    void *frames[32];
    const int count = backtrace(frames, 32);
    if (write(fd, heading, strlen(heading)) >= 0)
        backtrace_symbols_fd(frames, count, fd);
    close(fd);
}

// Returns into the default action (SA_RESETHAND): the process still dies by it.
static void on_crash(int signum)
{
    char heading[32];
    snprintf(heading, sizeof heading, "signal %d\n", signum);
    write_stack(heading);
}

__attribute__((constructor)) static void read_settings(void)
{
    real_start = dlsym(RTLD_NEXT, "__libc_start_main");
    real_exit = dlsym(RTLD_NEXT, "exit");
    report = getenv("FAIL_ALLOC_REPORT");
    if (report) {
        // The first backtrace loads the unwinder, which allocates: not counted.
        void *frame;
        backtrace(&frame, 1);
        struct sigaction action;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_crash;
        action.sa_flags = SA_RESETHAND;
        sigaction(SIGSEGV, &action, NULL);
        sigaction(SIGABRT, &action, NULL);
    }
    const char *all = getenv("FAIL_ALLOC_ALL");
    fail_all = all && all[0] == '1';
    const char *at = getenv("FAIL_ALLOC");
    fail_at = at ? strtoul(at, NULL, 10) : 0;
}

static int counted_main(int argc, char **argv, char **envp)
{
    const int status = real_main(argc, argv, envp);
    fail_at = 0;
    return status;
}

int __libc_start_main(main_function *main, int argc, char **argv, step *init, step *fini, step *rtld_fini,
                      void *stack_end)
{
    real_main = main;
    return real_start(counted_main, argc, argv, init, fini, rtld_fini, stack_end);
}

void exit(int status)
{
    fail_at = 0;
    real_exit(status);
}

static int failing(void)
{
    if (fail_at == 0)
        return 0;
    if (++calls == fail_at && report)
        write_stack("allocation\n");
    if (calls == fail_at || (fail_all && calls > fail_at)) {
        errno = ENOMEM;
        return 1;
    }
    return 0;
}

void *malloc(size_t size) { return failing() ? NULL : __libc_malloc(size); }

void *calloc(size_t count, size_t size) { return failing() ? NULL : __libc_calloc(count, size); }

void *realloc(void *block, size_t size) { return failing() ? NULL : __libc_realloc(block, size); }
