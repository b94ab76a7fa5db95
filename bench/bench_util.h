/* SPDX-License-Identifier: Apache-2.0 */
// Small helpers shared by the benchmark programs: a monotonic clock, sorted
// percentiles and the libdbus connection set-up.
#ifndef BENCH_BENCH_UTIL_H
#define BENCH_BENCH_UTIL_H

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

inline int64_t now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Nearest-rank percentile of an unsorted sample; the sample is sorted in place.
inline int64_t percentile(std::vector<int64_t> &v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    size_t rank = size_t(p / 100.0 * double(v.size()));
    if (rank >= v.size())
        rank = v.size() - 1;
    return v[rank];
}

// The system bus named by DBUS_SYSTEM_BUS_ADDRESS; a benchmark that cannot
// reach it has nothing to measure, so it ends here.
inline DBusConnection *connect_system_bus(const char *who)
{
    DBusError err;
    dbus_error_init(&err);
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SYSTEM, &err);
    if (!conn) {
        fprintf(stderr, "%s: cannot connect to the system bus: %s\n", who,
                dbus_error_is_set(&err) ? err.message : "unknown error");
        dbus_error_free(&err);
        exit(1);
    }
    return conn;
}

#endif
