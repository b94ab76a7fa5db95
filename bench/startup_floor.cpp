// SPDX-License-Identifier: Apache-2.0
// Start-up floor: the agent's bus work up to its registration and no more.
// Connect to the system bus, ask for the daemon's leaving to be signalled
// (sent without waiting, as the agent does), make one blocking call for the
// default adapter, then the next call, RegisterAgent, on the adapter it
// names: bench_startup times both programs until that call reaches the bus.
//
// Usage: bench_startup_floor
// Exits 0 when both calls got a reply, 1 otherwise.

#include <dbus/dbus.h>

static DBusMessage *call(DBusConnection *conn, DBusMessage *message)
{
    if (!message)
        return nullptr;
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, message, -1, nullptr);
    dbus_message_unref(message);
    return reply;
}

int main()
{
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
    if (!conn)
        return 1;
    dbus_bus_add_match(conn, "interface=org.freedesktop.DBus,member=NameOwnerChanged,arg0=org.zelto", nullptr);
    int status = 1;
    DBusMessage *adapter =
        call(conn, dbus_message_new_method_call("org.zelto", "/", "org.zelto.Manager", "DefaultAdapter"));
    const char *path = nullptr;
    if (adapter && dbus_message_get_args(adapter, nullptr, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
        DBusMessage *message = dbus_message_new_method_call("org.zelto", path, "org.zelto.Adapter", "RegisterAgent");
        const char *agent_path = "/org/zelto/bench_floor", *capability = "DisplayYesNo";
        if (message && !dbus_message_append_args(message, DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING,
                                                 &capability, DBUS_TYPE_INVALID)) {
            dbus_message_unref(message);
            message = nullptr;
        }
        DBusMessage *registered = call(conn, message);
        status = registered ? 0 : 1;
        if (registered)
            dbus_message_unref(registered);
    }
    if (adapter)
        dbus_message_unref(adapter);
    dbus_connection_unref(conn);
    return status;
}
