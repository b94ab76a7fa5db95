/* SPDX-License-Identifier: Apache-2.0 */
// Pairing agent: the Bluetooth daemon's bus names, the agent's process-wide
// settings and the agent object's entry points.
#ifndef AGENT_AGENT_H
#define AGENT_AGENT_H

#include <dbus/dbus.h>

#include <signal.h>

#include <memory>

// The Bluetooth daemon on the system bus.
inline constexpr char DAEMON_BUS_NAME[] = "org.zelto";
inline constexpr char MANAGER_PATH[] = "/";
inline constexpr char MANAGER_INTERFACE[] = "org.zelto.Manager";
inline constexpr char ADAPTER_INTERFACE[] = "org.zelto.Adapter";
inline constexpr char AGENT_INTERFACE[] = "org.zelto.Agent";
inline constexpr char REJECTED_ERROR[] = "org.zelto.Error.Rejected";

// Agent settings, set by the command line and read by the agent object.
// `passkey` is null or valid UTF-8 (it goes onto the bus as is).
extern char *passkey;
extern int delay_seconds;  // 0: answer at once; never negative
extern bool reject_requests;
// Ends the run loop and skips unregistration: set by Release and by the
// daemon leaving the bus.
extern bool agent_released;
// Ends the run loop; written from the signal handler.
extern volatile sig_atomic_t stop_requested;

// The agent object's message function and the object-path table that
// publishes it (no unregister function, no user data).
DBusHandlerResult agent_message(DBusConnection *connection, DBusMessage *message, void *user_data);
extern const DBusObjectPathVTable agent_table;

// `text` read as strtoul reads it in base 10 with a 32-bit unsigned long,
// whatever the host's width: leading blanks skipped, an optional sign, digits
// up to the first non-digit, 0 without digits, 4294967295 when the digits
// exceed 32 bits (even after a minus sign), otherwise a minus sign negates
// modulo 2^32.
dbus_uint32_t passkey_number(const char *text);

// Owns one reference to a libdbus message.
struct message_unref {
    void operator()(DBusMessage *message) const { dbus_message_unref(message); }
};
using message_ptr = std::unique_ptr<DBusMessage, message_unref>;

#endif
