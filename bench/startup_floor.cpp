// SPDX-License-Identifier: Apache-2.0
// Start-up floor: connect to the system bus and make one blocking call to the
// daemon, the least any agent must do before it can register.
//
// Usage: bench_startup_floor
// Exits 0 when the call got a reply, 1 otherwise.

#include <dbus/dbus.h>

int main()
{
    DBusConnection *conn = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
    if (!conn)
        return 1;
    DBusMessage *call = dbus_message_new_method_call("org.zelto", "/", "org.zelto.Manager", "DefaultAdapter");
    if (!call) {
        dbus_connection_unref(conn);
        return 1;
    }
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, call, -1, nullptr);
    dbus_message_unref(call);
    int status = reply ? 0 : 1;
    if (reply)
        dbus_message_unref(reply);
    dbus_connection_unref(conn);
    return status;
}
