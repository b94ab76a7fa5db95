// SPDX-License-Identifier: Apache-2.0
// The agent object: answers the daemon's org.zelto.Agent calls from the
// agent settings, and the settings themselves.
#include "agent.h"

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

char *passkey = nullptr;
int delay_seconds = 0;
bool reject_requests = false;
bool agent_released = false;
volatile sig_atomic_t stop_requested = 0;

dbus_uint32_t passkey_number(const char *text)
{
    const char *p = text;
    // The C locale's white space, which is what strtoul skips here.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint32_t value = 0;
    bool overflow = false;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        if (value > (UINT32_MAX - digit) / 10)
            overflow = true;
        else
            value = value * 10 + digit;
    }
    if (overflow)
        return UINT32_MAX;
    return negative ? static_cast<uint32_t>(0u - value) : value;
}

namespace {

DBusHandlerResult no_reply_memory()
{
    fputs("Can't create reply message\n", stderr);
    return DBUS_HANDLER_RESULT_NEED_MEMORY;
}

DBusHandlerResult send_reply(DBusConnection *connection, message_ptr reply)
{
    dbus_connection_send(connection, reply.get(), nullptr);
    dbus_connection_flush(connection);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Reject mode: the error carries an empty message and nothing else.
DBusHandlerResult send_rejected(DBusConnection *connection, DBusMessage *message)
{
    message_ptr reply(dbus_message_new_error(message, REJECTED_ERROR, ""));
    if (!reply)
        return no_reply_memory();
    return send_reply(connection, std::move(reply));
}

// Blocks the whole agent, bus dispatch included, as a slow person would.
void wait_delay()
{
    if (delay_seconds == 0)
        return;
    printf("Waiting for %d seconds\n", delay_seconds);
    sleep(static_cast<unsigned>(delay_seconds));
}

// A request the agent accepts, unless reject mode refuses it: the method
// return, the echo, the delay where the method has one, and the reply
// argument, if any. Without memory for the reply, need-memory: the library
// then dispatches the request again, echo included.
template <typename Echo>
DBusHandlerResult accept(DBusConnection *connection, DBusMessage *message, Echo echo, bool delayed,
                         int value_type = DBUS_TYPE_INVALID, const void *value = nullptr)
{
    if (reject_requests)
        return send_rejected(connection, message);
    message_ptr reply(dbus_message_new_method_return(message));
    if (!reply)
        return no_reply_memory();  // untested: libdbus mostly takes the return from its cache, unallocated
    echo();
    if (delayed)
        wait_delay();
    if (value && !dbus_message_append_args(reply.get(), value_type, value, DBUS_TYPE_INVALID))
        return no_reply_memory();
    return send_reply(connection, std::move(reply));
}

// RequestPinCode and RequestPasskey: the same request, answered with the
// passkey as text or as its number (value_type and value).
DBusHandlerResult answer_with_passkey(DBusConnection *connection, DBusMessage *message, const char *diagnostic,
                                      const char *echo_format, int value_type, const void *value)
{
    const char *device;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_INVALID)) {
        fputs(diagnostic, stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    return accept(
        connection, message, [&] { printf(echo_format, device); }, true, value_type, value);
}

DBusHandlerResult request_pincode(DBusConnection *connection, DBusMessage *message)
{
    if (!passkey)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *pin = passkey;
    return answer_with_passkey(connection, message, "Invalid arguments for RequestPinCode method",
                               "Pincode request for device %s\n", DBUS_TYPE_STRING, &pin);
}

DBusHandlerResult request_passkey(DBusConnection *connection, DBusMessage *message)
{
    if (!passkey)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const dbus_uint32_t number = passkey_number(passkey);
    return answer_with_passkey(connection, message, "Invalid arguments for RequestPasskey method",
                               "Passkey request for device %s\n", DBUS_TYPE_UINT32, &number);
}

DBusHandlerResult request_confirmation(DBusConnection *connection, DBusMessage *message)
{
    const char *device;
    dbus_uint32_t number;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_UINT32, &number,
                               DBUS_TYPE_INVALID)) {
        fputs("Invalid arguments for RequestConfirmation method", stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    return accept(
        connection, message, [&] { printf("Confirmation request of %u for device %s\n", number, device); }, true);
}

DBusHandlerResult authorize(DBusConnection *connection, DBusMessage *message)
{
    const char *device;
    const char *uuid;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_OBJECT_PATH, &device, DBUS_TYPE_STRING, &uuid,
                               DBUS_TYPE_INVALID)) {
        fputs("Invalid arguments for Authorize method", stderr);
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    return accept(
        connection, message, [&] { printf("Authorizing request for %s\n", device); }, false);
}

DBusHandlerResult send_empty_return(DBusConnection *connection, DBusMessage *message)
{
    message_ptr reply(dbus_message_new_method_return(message));
    if (!reply)
        return no_reply_memory();  // untested: as for the requests' return
    return send_reply(connection, std::move(reply));
}

DBusHandlerResult cancel(DBusConnection *connection, DBusMessage *message)
{
    puts("Request canceled");
    return send_empty_return(connection, message);
}

// The daemon is done with us: the run loop ends after this dispatch and the
// agent is not unregistered. Quiet when we are stopping anyway.
DBusHandlerResult release(DBusConnection *connection, DBusMessage *message)
{
    if (!stop_requested)
        fputs("Agent has been released\n", stderr);
    agent_released = true;
    return send_empty_return(connection, message);
}

struct method_row {
    const char *member;
    DBusHandlerResult (*handler)(DBusConnection *connection, DBusMessage *message);
};

// Tested in this order.
const method_row agent_methods[] = {
    {"RequestPinCode", request_pincode},
    {"RequestPasskey", request_passkey},
    {"RequestConfirmation", request_confirmation},
    {"Authorize", authorize},
    {"Cancel", cancel},
    {"Release", release},
};

}  // namespace

DBusHandlerResult agent_message(DBusConnection *connection, DBusMessage *message, void *)
{
    for (const method_row &row : agent_methods) {
        // A call without an interface field matches by member alone.
        if (dbus_message_is_method_call(message, AGENT_INTERFACE, row.member))
            return row.handler(connection, message);
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

const DBusObjectPathVTable agent_table = {
    .unregister_function = nullptr,
    .message_function = agent_message,
    .dbus_internal_pad1 = nullptr,
    .dbus_internal_pad2 = nullptr,
    .dbus_internal_pad3 = nullptr,
    .dbus_internal_pad4 = nullptr,
};
