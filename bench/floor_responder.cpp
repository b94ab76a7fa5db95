// SPDX-License-Identifier: Apache-2.0
// Latency floor: the least a libdbus program can do to answer the four agent
// requests. It reads no arguments and prints nothing; each reply carries the
// same signature the agent's does, so the bus moves the same bytes.
//
// Usage: bench_floor_responder OBJECT-PATH
// Prints its unique bus name on one line once the object is published, then
// serves until the bus connection ends or it is sent SIGTERM.

#include "bench_util.h"

#include <csignal>
#include <cstring>

static volatile sig_atomic_t stop_requested = 0;

static void on_stop_signal(int) { stop_requested = 1; }

static const char floor_pin[] = "123456";
static const dbus_uint32_t floor_passkey = 123456;

static DBusHandlerResult reply_pin(DBusConnection *, DBusMessage *reply)
{
    const char *pin = floor_pin;
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &pin, DBUS_TYPE_INVALID);
    return DBUS_HANDLER_RESULT_HANDLED;
}

static DBusHandlerResult reply_passkey(DBusConnection *, DBusMessage *reply)
{
    dbus_uint32_t passkey = floor_passkey;
    dbus_message_append_args(reply, DBUS_TYPE_UINT32, &passkey, DBUS_TYPE_INVALID);
    return DBUS_HANDLER_RESULT_HANDLED;
}

static DBusHandlerResult reply_empty(DBusConnection *, DBusMessage *) { return DBUS_HANDLER_RESULT_HANDLED; }

struct floor_method {
    const char *member;
    DBusHandlerResult (*fill)(DBusConnection *, DBusMessage *);
};

static const floor_method floor_methods[] = {
    {"RequestPinCode", reply_pin},
    {"RequestPasskey", reply_passkey},
    {"RequestConfirmation", reply_empty},
    {"Authorize", reply_empty},
};

static DBusHandlerResult floor_message(DBusConnection *conn, DBusMessage *msg, void *)
{
    for (const floor_method &m : floor_methods) {
        if (!dbus_message_is_method_call(msg, "org.zelto.Agent", m.member))
            continue;
        DBusMessage *reply = dbus_message_new_method_return(msg);
        if (!reply)
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        m.fill(conn, reply);
        dbus_connection_send(conn, reply, nullptr);
        dbus_connection_flush(conn);
        dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

static const DBusObjectPathVTable floor_vtable = {nullptr, floor_message, nullptr, nullptr, nullptr, nullptr};

int main(int argc, char **argv)
{
    if (argc != 2 || argv[1][0] != '/') {
        fputs("usage: bench_floor_responder OBJECT-PATH\n", stderr);
        return 2;
    }
    const char *path = argv[1];

    DBusConnection *conn = connect_system_bus("bench_floor_responder");
    if (!dbus_connection_register_object_path(conn, path, &floor_vtable, nullptr)) {
        fputs("bench_floor_responder: cannot publish the object\n", stderr);
        dbus_connection_unref(conn);
        return 1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    printf("%s\n", dbus_bus_get_unique_name(conn));
    fflush(stdout);

    while (!stop_requested && dbus_connection_read_write_dispatch(conn, 500)) {
    }

    dbus_connection_unregister_object_path(conn, path);
    dbus_connection_unref(conn);
    return 0;
}
