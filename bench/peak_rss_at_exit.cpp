// SPDX-License-Identifier: Apache-2.0
// Preloaded into a program that exits at once (the loader tool), this
// writes the program's peak resident set (the VmHWM line of its
// /proc/self/status) to the file named by BENCH_PEAK_RSS_FILE as it exits.
// The high-water mark still covers the time the module was open.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

__attribute__((destructor)) static void write_peak_rss()
{
    const char *target = getenv("BENCH_PEAK_RSS_FILE");
    if (!target)
        return;
    char status[4096];
    int in = open("/proc/self/status", O_RDONLY);
    if (in < 0)
        return;
    ssize_t n = read(in, status, sizeof status - 1);
    close(in);
    if (n <= 0)
        return;
    status[n] = '\0';
    const char *line = strstr(status, "VmHWM:");
    if (!line)
        return;
    size_t length = strcspn(line, "\n") + 1;
    int out = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return;
    ssize_t ignored = write(out, line, length);
    (void)ignored;
    close(out);
}
