// SPDX-License-Identifier: Apache-2.0
// agent: a console Bluetooth pairing agent on the D-Bus system bus. It finds
// an adapter through the Bluetooth daemon, publishes the agent object and
// registers it (or pairs with one device), answers until released, stopped
// or left alone, then unregisters.
#include "agent.h"

#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <utility>

namespace {

// The project's version: CMakeLists.txt reads it from this line.
constexpr char VERSION[] = "4.93";

// Start-up values from the command line and the daemon.
const char *adapter_pattern = nullptr;    // into argv
const char *capability = "DisplayYesNo";  // into argv, or the default
char *agent_path = nullptr;
char *device = nullptr;
char *adapter_path = nullptr;

// "capabilites" is spelled as the interface has always spelled it.
const struct option long_options[] = {
    {"adapter", required_argument, nullptr, 'a'},
    {"path", required_argument, nullptr, 'p'},
    {"capabilites", required_argument, nullptr, 'c'},
    {"delay", required_argument, nullptr, 'd'},
    {"reject", no_argument, nullptr, 'r'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

void usage()
{
    printf("Bluetooth agent ver %s\n\n", VERSION);
    puts("Usage:\n"
         "\tagent [--adapter adapter-path] [--path agent-path] <passkey> [<device>]\n");
}

[[noreturn]] void fail(const char *text)
{
    fputs(text, stderr);
    exit(1);
}

// libdbus aborts the process on a string that is not UTF-8, so every string
// that will go onto the bus is checked before the bus is contacted.
const char *checked_utf8(const char *text, const char *complaint)
{
    if (!dbus_validate_utf8(text, nullptr))
        fail(complaint);
    return text;
}

// Clears a secret; the barrier keeps the compiler from dropping the stores
// to memory that is about to be freed or never read again.
void wipe(char *text)
{
    memset(text, 0, strlen(text));
    __asm__ __volatile__("" : : "r"(text) : "memory");
}

char *copy_or_exit(const char *text)
{
    char *copy = strdup(text);
    if (!copy)
        exit(1);
    return copy;
}

// The delay as atoi reads it ("abc" is 0, "12abc" 12), except that what
// sleep() cannot sensibly wait for is refused: a negative delay would read
// as some 136 years, and a number beyond int would wrap into another delay.
int read_delay(const char *text)
{
    errno = 0;
    const long value = strtol(text, nullptr, 10);
    if (errno == ERANGE || value < 0 || value > INT_MAX)
        fail("Invalid delay\n");
    return static_cast<int>(value);
}

void read_command_line(int argc, char *argv[], const char *default_path)
{
    int opt;
    while ((opt = getopt_long(argc, argv, "+a:p:c:d:rh", long_options, nullptr)) != -1) {
        switch (opt) {
        case 'a': adapter_pattern = checked_utf8(optarg, "Invalid adapter\n"); break;
        case 'p':
            // Relative paths and paths libdbus would abort on ("/a//b", "/a/").
            if (optarg[0] != '/' || !dbus_validate_path(optarg, nullptr))
                fail("Invalid path\n");
            free(agent_path);
            agent_path = copy_or_exit(optarg);
            break;
        case 'c': capability = checked_utf8(optarg, "Invalid capability\n"); break;
        case 'd': delay_seconds = read_delay(optarg); break;
        case 'r': reject_requests = true; break;
        case 'h': usage(); exit(0);
        default:  // getopt_long has already said what is wrong
            exit(1);
        }
    }

    argc -= optind;
    argv += optind;
    optind = 0;
    if (argc < 1) {
        usage();
        exit(1);
    }
    passkey = copy_or_exit(checked_utf8(argv[0], "Invalid passkey\n"));
    // Any local user reads /proc/PID/cmdline, and the bus daemon quotes it in
    // its log: the original goes before the first bus call.
    wipe(argv[0]);
    if (argc > 1)
        device = copy_or_exit(checked_utf8(argv[1], "Invalid device\n"));
    if (!agent_path)
        agent_path = copy_or_exit(default_path);
}

// After a failed call: the library's explanation, when it gave one. The
// text is the daemon's, so control bytes other than the newline are shown
// as escapes, never handed to the console; a line of usual length leaves in
// one write, as every other message does.
void report_error(DBusError *error)
{
    if (!dbus_error_is_set(error))
        return;  // untested: no failure the tests meet leaves it unset
    char line[512];
    size_t used = 0;
    for (const char *p = error->message; *p; ++p) {
        if (used + sizeof "\\xff" > sizeof line) {
            fwrite(line, 1, used, stderr);
            used = 0;
        }
        const unsigned char c = static_cast<unsigned char>(*p);
        if ((c < 0x20 && c != '\n') || c == 0x7f)
            used += static_cast<size_t>(snprintf(line + used, sizeof line - used, "\\x%02x", c));
        else
            line[used++] = static_cast<char>(c);
    }
    line[used++] = '\n';
    fwrite(line, 1, used, stderr);
    dbus_error_free(error);
}

// One blocking call to the daemon, with the library's default time-out; the
// call is released once sent. Without a reply: null, after the failure's
// line ("%s%s\n" of failure and detail) and the library's explanation.
message_ptr call_daemon(DBusConnection *connection, message_ptr call, const char *failure, const char *detail = "")
{
    DBusError error;
    dbus_error_init(&error);
    message_ptr reply(dbus_connection_send_with_reply_and_block(connection, call.get(), -1, &error));
    call.reset();
    if (!reply) {
        fprintf(stderr, "%s%s\n", failure, detail);
        report_error(&error);
    }
    return reply;
}

// Asks the daemon for the adapter (the default one, or the one matching
// --adapter) and returns a copy of its path, or null after saying why.
char *resolve_adapter(DBusConnection *connection)
{
    message_ptr call(dbus_message_new_method_call(DAEMON_BUS_NAME, MANAGER_PATH, MANAGER_INTERFACE,
                                                  adapter_pattern ? "FindAdapter" : "DefaultAdapter"));
    if (!call || (adapter_pattern &&
                  !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &adapter_pattern, DBUS_TYPE_INVALID))) {
        fputs("Can't allocate new method call\n", stderr);
        return nullptr;
    }
    message_ptr reply = adapter_pattern
                            ? call_daemon(connection, std::move(call), "Can't find adapter ", adapter_pattern)
                            : call_daemon(connection, std::move(call), "Can't get default adapter");
    if (!reply)
        return nullptr;

    DBusError error;
    dbus_error_init(&error);
    const char *path;
    if (!dbus_message_get_args(reply.get(), &error, DBUS_TYPE_OBJECT_PATH, &path, DBUS_TYPE_INVALID)) {
        fputs("Can't get reply arguments\n", stderr);
        report_error(&error);
        return nullptr;
    }
    char *copy = strdup(path);  // null: the caller exits without a word
    reply.reset();
    dbus_connection_flush(connection);
    return copy;
}

// Device mode: ask the daemon to pair, and leave its answer to the library.
bool create_paired_device(DBusConnection *connection)
{
    message_ptr call(
        dbus_message_new_method_call(DAEMON_BUS_NAME, adapter_path, ADAPTER_INTERFACE, "CreatePairedDevice"));
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &device, DBUS_TYPE_OBJECT_PATH, &agent_path,
                                           DBUS_TYPE_STRING, &capability, DBUS_TYPE_INVALID)) {
        fputs("Can't allocate new method call\n", stderr);
        return false;
    }
    if (!dbus_connection_send(connection, call.get(), nullptr)) {
        fputs("Not enough memory for message send\n", stderr);
        return false;
    }
    return true;
}

bool register_agent(DBusConnection *connection)
{
    message_ptr call(dbus_message_new_method_call(DAEMON_BUS_NAME, adapter_path, ADAPTER_INTERFACE, "RegisterAgent"));
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_STRING,
                                           &capability, DBUS_TYPE_INVALID)) {
        fputs("Can't allocate new method call\n", stderr);
        return false;
    }
    return call_daemon(connection, std::move(call), "Can't register agent") != nullptr;
}

// Failures are reported; the run still ends well.
void unregister_agent(DBusConnection *connection)
{
    message_ptr call(dbus_message_new_method_call(DAEMON_BUS_NAME, adapter_path, ADAPTER_INTERFACE, "UnregisterAgent"));
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_OBJECT_PATH, &agent_path, DBUS_TYPE_INVALID)) {
        fputs("Can't allocate new method call\n", stderr);
        return;
    }
    if (!call_daemon(connection, std::move(call), "Can't unregister agent"))
        return;
    dbus_connection_flush(connection);
    dbus_connection_unregister_object_path(connection, agent_path);
}

// Sees the daemon leave the bus. Never consumes a message.
DBusHandlerResult daemon_watch_filter(DBusConnection *, DBusMessage *message, void *)
{
    // Only the bus driver's word counts. Any client may send a signal that
    // looks like its NameOwnerChanged, broadcast or addressed to us, whatever
    // our match rule says; the bus stamps every message with its true sender,
    // and no client may own the driver's name.
    if (!dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged") ||
        !dbus_message_has_sender(message, DBUS_SERVICE_DBUS))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    const char *name;
    const char *old_owner;
    const char *new_owner;
    if (!dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &old_owner,
                               DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID)) {
        // No test gets here: only the bus driver's signal does, always with three strings.
        fputs("Invalid arguments for NameOwnerChanged signal", stderr);  // untested
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;                      // untested
    }
    if (strcmp(name, DAEMON_BUS_NAME) == 0 && new_owner[0] == '\0') {
        fputs("Agent has been terminated\n", stderr);
        agent_released = true;
    }
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void watch_daemon(DBusConnection *connection)
{
    if (!dbus_connection_add_filter(connection, daemon_watch_filter, nullptr, nullptr))
        fputs("Can't add signal filter", stderr);

    char match_rule[128];
    snprintf(match_rule, sizeof match_rule, "interface=%s,member=NameOwnerChanged,arg0=%s", DBUS_INTERFACE_DBUS,
             DAEMON_BUS_NAME);
    dbus_bus_add_match(connection, match_rule, nullptr);
}

// Signal context: only the flag.
void on_stop_signal(int) { stop_requested = 1; }

// SIGPIPE is a stop too: the reader of standard output or error went away.
// The write that raised it fails, the request in hand is still answered,
// then the loop ends and the usual shutdown follows.
void install_stop_handlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int main(int argc, char *argv[])
{
    // The passkey lives in this process: no core file and no debugger of
    // the same user may read it out.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Each echo must reach a pipe when its line is complete: a lost bus ends
    // the process inside libdbus, and a delay holds the process for seconds.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    char default_path[128];
    snprintf(default_path, sizeof default_path, "/org/zelto/agent_%d", getpid());
    read_command_line(argc, argv, default_path);

    // Set up. A lost bus keeps the library's default: the process exits.
    DBusConnection *connection = dbus_bus_get(DBUS_BUS_SYSTEM, nullptr);
    if (!connection)
        fail("Can't get on system bus");
    // Watched before the first call, so that a daemon that leaves at any
    // moment from here on is seen: a departure during start-up waits in the
    // queue and ends the run at the loop's first dispatch.
    watch_daemon(connection);
    adapter_path = resolve_adapter(connection);
    if (!adapter_path)
        exit(1);
    if (!dbus_connection_register_object_path(connection, agent_path, &agent_table, nullptr))
        fail("Can't register object path for agent\n");
    if (!(device ? create_paired_device(connection) : register_agent(connection))) {
        dbus_connection_unref(connection);
        exit(1);
    }
    dbus_connection_flush(connection);
    // Last: until here SIGINT, SIGTERM and SIGPIPE keep their default action
    // (the process ends), so a stop is honoured only once the agent is registered.
    install_stop_handlers();

    // Run.
    while (!stop_requested && !agent_released) {
        if (!dbus_connection_read_write_dispatch(connection, 500))
            break;  // untested: a lost bus ends the process inside the dispatch
    }

    // Shut down. Device mode never registered; a released agent is gone.
    if (!agent_released && !device)
        unregister_agent(connection);
    free(adapter_path);
    free(agent_path);
    wipe(passkey);
    free(passkey);
    passkey = nullptr;
    free(device);
    dbus_connection_unref(connection);
    return 0;
}
