// SPDX-License-Identifier: Apache-2.0
// The agent object under arbitrary messages: each input becomes the agent
// settings and one D-Bus message, which agent_message answers on a real
// peer connection (an in-process server on a unix socket in a temporary
// folder). Whatever the agent sends back is read on the other end and
// checked; a broken rule aborts, which the fuzzer and the replay both see.
#include "agent_fuzz.h"

#include "agent.h"

#include <dbus/dbus.h>

#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// Passkey texts the settings byte chooses from: numbers the way people type
// them, and texts that are not numbers at all. All valid UTF-8, as the
// command line guarantees.
static char pk_digits[] = "1234";
static char pk_leading_zero[] = "0042";
static char pk_empty[] = "";
static char pk_negative[] = "-1";
static char pk_too_big[] = "4294967296";
static char pk_letters[] = "abc";
static char pk_non_ascii[] = "p\xc3\xa4sskey";
static char pk_blank_sign[] = " +7";
static char *const passkey_texts[fuzz_passkey_count] = {
    pk_digits, pk_leading_zero, pk_empty, pk_negative, pk_too_big, pk_letters, pk_non_ascii, pk_blank_sign,
};

fuzz_outcome fuzz_last_outcome = fuzz_unloadable;

namespace {

constexpr char MARKER_INTERFACE[] = "org.zelto.FuzzHarness";
constexpr char MARKER_MEMBER[] = "Drained";
// Generous: only a wedged connection takes this long.
constexpr int STEP_LIMIT_MS = 10000;

[[noreturn]] void harness_fault(const char *what)
{
    fprintf(stderr, "\nagent fuzz: %s\n", what);
    abort();
}

DBusServer *server = nullptr;
DBusWatch *server_watch = nullptr;
DBusConnection *agent_side = nullptr;  // what agent_message answers on
DBusConnection *peer_side = nullptr;   // stands where the daemon would
char socket_dir[PATH_MAX];
char socket_path[PATH_MAX + 8];

long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

dbus_bool_t add_watch(DBusWatch *watch, void *)
{
    if (dbus_watch_get_flags(watch) & DBUS_WATCH_READABLE)
        server_watch = watch;
    return TRUE;
}

void remove_watch(DBusWatch *watch, void *)
{
    if (watch == server_watch)
        server_watch = nullptr;
}

void toggle_watch(DBusWatch *, void *) {}

void on_new_connection(DBusServer *, DBusConnection *connection, void *)
{
    if (!peer_side)
        peer_side = dbus_connection_ref(connection);
}

void tear_down()
{
    if (agent_side) {
        dbus_connection_close(agent_side);
        dbus_connection_unref(agent_side);
    }
    if (peer_side) {
        dbus_connection_close(peer_side);
        dbus_connection_unref(peer_side);
    }
    if (server) {
        dbus_server_disconnect(server);
        dbus_server_unref(server);
    }
    unlink(socket_path);
    rmdir(socket_dir);
    dbus_shutdown();
}

// One thread plays both ends, so it accepts and authenticates step by step:
// a blocking call on either side would wait for the other for ever.
void set_up()
{
    const char *tmp = getenv("TMPDIR");
    snprintf(socket_dir, sizeof socket_dir, "%s/agent-fuzz-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (!mkdtemp(socket_dir))
        harness_fault("cannot make the socket folder");
    snprintf(socket_path, sizeof socket_path, "%s/bus", socket_dir);
    char address[sizeof socket_path + 16];
    snprintf(address, sizeof address, "unix:path=%s", socket_path);

    DBusError error;
    dbus_error_init(&error);
    server = dbus_server_listen(address, &error);
    if (!server)
        harness_fault(error.message);
    dbus_server_set_new_connection_function(server, on_new_connection, nullptr, nullptr);
    if (!dbus_server_set_watch_functions(server, add_watch, remove_watch, toggle_watch, nullptr, nullptr) ||
        !server_watch)
        harness_fault("server gave no watch");
    atexit(tear_down);

    agent_side = dbus_connection_open_private(address, &error);
    if (!agent_side)
        harness_fault(error.message);

    const long long end = now_ms() + STEP_LIMIT_MS;
    while (!peer_side) {
        pollfd fd = {dbus_watch_get_unix_fd(server_watch), POLLIN, 0};
        if (now_ms() > end)
            harness_fault("server accepted nothing");
        if (poll(&fd, 1, 100) > 0)
            dbus_watch_handle(server_watch, DBUS_WATCH_READABLE);
    }
    while (!dbus_connection_get_is_authenticated(agent_side) || !dbus_connection_get_is_authenticated(peer_side)) {
        if (now_ms() > end)
            harness_fault("peers did not authenticate");
        dbus_connection_read_write(agent_side, 0);
        dbus_connection_read_write(peer_side, 10);
    }
}

struct replies {
    int count = 0;
    int type = DBUS_MESSAGE_TYPE_INVALID;
    char error_name[256] = "";
    bool rejected_text_empty = false;
};

// Everything the agent sent for the call with this serial, up to a marker
// sent after it: no guessing how long to wait for a reply that is not coming.
replies read_replies(dbus_uint32_t serial)
{
    message_ptr marker(dbus_message_new_signal("/", MARKER_INTERFACE, MARKER_MEMBER));
    if (!marker || !dbus_connection_send(agent_side, marker.get(), nullptr))
        harness_fault("cannot send the marker");
    dbus_connection_flush(agent_side);

    replies seen;
    const long long end = now_ms() + STEP_LIMIT_MS;
    for (;;) {
        while (DBusMessage *popped = dbus_connection_pop_message(peer_side)) {
            message_ptr message(popped);
            if (dbus_message_is_signal(message.get(), MARKER_INTERFACE, MARKER_MEMBER))
                return seen;
            if (dbus_message_get_reply_serial(message.get()) != serial)
                harness_fault("the agent sent something that answers no call");
            ++seen.count;
            seen.type = dbus_message_get_type(message.get());
            if (seen.type == DBUS_MESSAGE_TYPE_ERROR) {
                const char *name = dbus_message_get_error_name(message.get());
                snprintf(seen.error_name, sizeof seen.error_name, "%s", name ? name : "");
                const char *text;
                seen.rejected_text_empty =
                    dbus_message_get_args(message.get(), nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
                    text[0] == '\0';
            }
        }
        if (now_ms() > end)
            harness_fault("the marker never arrived");
        if (!dbus_connection_read_write(peer_side, 100))
            harness_fault("the peer connection closed");
    }
}

void check(DBusMessage *message, DBusHandlerResult result, const replies &seen)
{
    switch (result) {
    case DBUS_HANDLER_RESULT_HANDLED:
        if (seen.count != 1)
            harness_fault("handled, but not exactly one reply");
        if (seen.type == DBUS_MESSAGE_TYPE_ERROR) {
            if (!reject_requests || strcmp(seen.error_name, REJECTED_ERROR) != 0 || !seen.rejected_text_empty)
                harness_fault("an error reply other than the empty Rejected of reject mode");
        } else if (seen.type != DBUS_MESSAGE_TYPE_METHOD_RETURN) {
            harness_fault("a reply that is neither a return nor an error");
        }
        break;
    case DBUS_HANDLER_RESULT_NOT_YET_HANDLED:
        if (seen.count != 0)
            harness_fault("declined, but replied");
        break;
    default:
        // Nothing is short of memory here; the library would dispatch the
        // message again and again.
        harness_fault("need-memory without memory pressure");
    }
    if (agent_released &&
        !(result == DBUS_HANDLER_RESULT_HANDLED && dbus_message_is_method_call(message, AGENT_INTERFACE, "Release")))
        harness_fault("released by something other than a handled Release");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!agent_side)
        set_up();
    fuzz_last_outcome = fuzz_unloadable;
    if (size < 1 || size - 1 > INT_MAX)
        return 0;

    const uint8_t settings = data[0];
    passkey =
        (settings & fuzz_passkey_set) ? passkey_texts[(settings >> fuzz_passkey_shift) % fuzz_passkey_count] : nullptr;
    reject_requests = (settings & fuzz_reject) != 0;
    stop_requested = (settings & fuzz_stopping) != 0;
    delay_seconds = 0;
    agent_released = false;

    DBusError error;
    dbus_error_init(&error);
    message_ptr message(
        dbus_message_demarshal(reinterpret_cast<const char *>(data + 1), static_cast<int>(size - 1), &error));
    dbus_error_free(&error);
    if (!message)
        return 0;

    const DBusHandlerResult result = agent_message(agent_side, message.get(), nullptr);
    const replies seen = read_replies(dbus_message_get_serial(message.get()));
    check(message.get(), result, seen);
    fuzz_last_outcome = result == DBUS_HANDLER_RESULT_HANDLED ? fuzz_handled : fuzz_declined;
    passkey = nullptr;
    return 0;
}
