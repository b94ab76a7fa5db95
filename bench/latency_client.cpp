// SPDX-License-Identifier: Apache-2.0
// Reply latency of the four agent requests, measured against several
// responders in one run. Calls to the targets are interleaved call by call,
// so a burst of load on this noisy machine falls on every target alike.
//
// Usage: bench_latency ITERATIONS NAME PATH [NAME PATH ...]
// Output, one line per target and method and one per target over all methods:
//   latency <target-index> <method|all> <p50-ns> <p99-ns> <samples>
// Exits 1 when any call fails or is answered with an unexpected signature.

#include "bench_util.h"

#include <cstring>

struct agent_request {
    const char *member;
    const char *reply_signature;
};

static const agent_request requests[] = {
    {"RequestPinCode", "s"},
    {"RequestPasskey", "u"},
    {"RequestConfirmation", ""},
    {"Authorize", ""},
};
static constexpr size_t request_count = sizeof requests / sizeof requests[0];

// Calls made before timing starts, so first-use costs stay out of the figures.
static constexpr long warmup_rounds = 50;

static DBusMessage *build_request(const char *name, const char *path, size_t method)
{
    DBusMessage *msg = dbus_message_new_method_call(name, path, "org.zelto.Agent", requests[method].member);
    if (!msg)
        return nullptr;
    const char *device = "/org/zelto/hci0/dev_00_11_22_33_44_55";
    const char *uuid = "0000110b-0000-1000-8000-00805f9b34fb";
    dbus_uint32_t passkey = 123456;
    dbus_bool_t ok = TRUE;
    switch (method) {
    case 0:
    case 1: ok = dbus_message_append_args(msg, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID); break;
    case 2:
        ok = dbus_message_append_args(msg, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32, &passkey,
                                      DBUS_TYPE_INVALID);
        break;
    default:
        ok = dbus_message_append_args(msg, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_STRING, &uuid, DBUS_TYPE_INVALID);
        break;
    }
    if (!ok) {
        dbus_message_unref(msg);
        return nullptr;
    }
    return msg;
}

// One timed round trip; returns the nanoseconds taken, or -1 on a failed call.
static int64_t timed_call(DBusConnection *conn, const char *name, const char *path, size_t method)
{
    DBusMessage *msg = build_request(name, path, method);
    if (!msg) {
        fputs("bench_latency: cannot build a request\n", stderr);
        return -1;
    }
    DBusError err;
    dbus_error_init(&err);
    int64_t start = now_ns();
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, -1, &err);
    int64_t took = now_ns() - start;
    dbus_message_unref(msg);
    if (!reply) {
        fprintf(stderr, "bench_latency: %s on %s failed: %s\n", requests[method].member, name,
                dbus_error_is_set(&err) ? err.message : "no reply");
        dbus_error_free(&err);
        return -1;
    }
    bool good = strcmp(dbus_message_get_signature(reply), requests[method].reply_signature) == 0;
    if (!good)
        fprintf(stderr, "bench_latency: %s on %s answered with signature \"%s\"\n", requests[method].member, name,
                dbus_message_get_signature(reply));
    dbus_message_unref(reply);
    return good ? took : -1;
}

int main(int argc, char **argv)
{
    if (argc < 4 || (argc - 2) % 2 != 0) {
        fputs("usage: bench_latency ITERATIONS NAME PATH [NAME PATH ...]\n", stderr);
        return 2;
    }
    long iterations = strtol(argv[1], nullptr, 10);
    if (iterations < 1) {
        fputs("bench_latency: ITERATIONS must be a positive number\n", stderr);
        return 2;
    }
    size_t targets = size_t(argc - 2) / 2;
    char **target_args = argv + 2;

    DBusConnection *conn = connect_system_bus("bench_latency");

    // samples[target * request_count + method]
    std::vector<std::vector<int64_t>> samples(targets * request_count);
    for (auto &s : samples)
        s.reserve(size_t(iterations));

    int status = 0;
    for (long round = -warmup_rounds; round < iterations && status == 0; ++round) {
        for (size_t method = 0; method < request_count && status == 0; ++method) {
            for (size_t k = 0; k < targets; ++k) {
                // Rotate which target goes first so none always follows the other.
                size_t t = (k + size_t(round + warmup_rounds)) % targets;
                int64_t took = timed_call(conn, target_args[2 * t], target_args[2 * t + 1], method);
                if (took < 0) {
                    status = 1;
                    break;
                }
                if (round >= 0)
                    samples[t * request_count + method].push_back(took);
            }
        }
    }

    if (status == 0) {
        for (size_t t = 0; t < targets; ++t) {
            std::vector<int64_t> all;
            for (size_t method = 0; method < request_count; ++method) {
                auto &s = samples[t * request_count + method];
                all.insert(all.end(), s.begin(), s.end());
                long long p50 = percentile(s, 50), p99 = percentile(s, 99);
                printf("latency %zu %s %lld %lld %zu\n", t, requests[method].member, p50, p99, s.size());
            }
            long long p50 = percentile(all, 50), p99 = percentile(all, 99);
            printf("latency %zu all %lld %lld %zu\n", t, p50, p99, all.size());
        }
    }
    dbus_connection_unref(conn);
    return status;
}
