// SPDX-License-Identifier: Apache-2.0
// Writes the agent fuzz seed corpus: a well-formed call of each of the six
// methods under the settings that let it through, the same calls declined or
// rejected, and damaged messages libdbus must refuse to load. Each file is
// the settings byte (agent_fuzz.h) followed by the marshalled message.
//
//   make_corpus DIR          write the seeds into DIR
//   make_corpus --check DIR  fail unless DIR holds exactly these seeds' bytes
#include "agent_fuzz.h"

#include <dbus/dbus.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Fixed names and the fixed SERIAL make every run produce the same bytes, which is what lets
// --check compare a folder against a fresh generation.
constexpr char AGENT[] = "org.zelto.Agent";
constexpr char AGENT_PATH[] = "/org/zelto/agent_4242";
// with_args stamps this sender on each call and on the signal; the method return and the error are
// built without it.
constexpr char DAEMON[] = ":1.7";
constexpr char DEVICE[] = "/org/zelto/hci0/dev_00_11_22_33_44_66";
constexpr char UUID[] = "0000110a-0000-1000-8000-00805f9b34fb";
// marshal stamps this serial unless it is passed 0, which leaves a new message with no serial; the
// zero-serial seed is built that way.
constexpr dbus_uint32_t SERIAL = 42;

constexpr uint8_t PK = fuzz_passkey_set;  // passkey "1234"
constexpr uint8_t REJECT = fuzz_reject;
constexpr uint8_t STOPPING = fuzz_stopping;
// The passkey text index goes in bits 3-5 next to the passkey-set bit, e.g. passkey_number(5) is 1
// | 5 << 3 = 41; an index above 7 would spill into the unused bits.
constexpr uint8_t passkey_number(int index) { return static_cast<uint8_t>(PK | index << fuzz_passkey_shift); }

using bytes = std::string;

// The name is both the file name and, through its prefix, the outcome the replay program demands
// for it.
struct seed {
    std::string name;
    bytes data;
};

// One argument of a call: its D-Bus type and a value of that type.
struct arg {
    // text is read only for paths and strings, and number only for UINT32; the other field is
    // ignored.
    int type;
    const char *text;
    dbus_uint32_t number;
};
arg path(const char *p) { return {DBUS_TYPE_OBJECT_PATH, p, 0}; }
arg str(const char *s) { return {DBUS_TYPE_STRING, s, 0}; }
arg u32(dbus_uint32_t n) { return {DBUS_TYPE_UINT32, nullptr, n}; }

// Consumes the message: it is unreferenced here, so each caller hands over a fresh message and
// never touches it again.
bytes marshal(DBusMessage *message, dbus_uint32_t serial = SERIAL)
{
    if (serial)
        dbus_message_set_serial(message, serial);
    char *marshalled;
    int length;
    if (!dbus_message_marshal(message, &marshalled, &length)) {
        fputs("cannot marshal\n", stderr);
        exit(1);
    }
    bytes out(marshalled, static_cast<size_t>(length));
    dbus_free(marshalled);
    dbus_message_unref(message);
    return out;
}

DBusMessage *with_args(DBusMessage *message, std::initializer_list<arg> args)
{
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    for (const arg &a : args) {
        // append_basic takes the address of the value, so for strings and paths that is the
        // address of the char pointer, not the text.
        if (a.type == DBUS_TYPE_UINT32)
            dbus_message_iter_append_basic(&iter, a.type, &a.number);
        else
            dbus_message_iter_append_basic(&iter, a.type, &a.text);
    }
    // The sender goes into the header, so the loaded message names DAEMON as its sender.
    dbus_message_set_sender(message, DAEMON);
    return message;
}

bytes call(const char *interface, const char *member, std::initializer_list<arg> args)
{
    // No destination is set; the call is addressed only by path, interface and member.
    return marshal(with_args(dbus_message_new_method_call(nullptr, AGENT_PATH, interface, member), args));
}

// Prepends the settings byte, e.g. input(PK, m) is the byte 1 followed by m.
bytes input(uint8_t settings, const bytes &message) { return bytes(1, static_cast<char>(settings)) + message; }

// The first occurrence of from in message, replaced by to (same length).
bytes patched(bytes message, const bytes &from, const bytes &to)
{
    // Only the first match is replaced, and the lengths must agree so the message's length fields
    // still describe its bytes.
    size_t at = message.find(from);
    if (at == bytes::npos || from.size() != to.size()) {
        fprintf(stderr, "cannot patch\n");
        exit(1);
    }
    message.replace(at, from.size(), to);
    return message;
}

std::vector<seed> seeds()
{
    const bytes pincode = call(AGENT, "RequestPinCode", {path(DEVICE)});
    const bytes passkey = call(AGENT, "RequestPasskey", {path(DEVICE)});
    const bytes confirmation = call(AGENT, "RequestConfirmation", {path(DEVICE), u32(123456)});
    const bytes authorize = call(AGENT, "Authorize", {path(DEVICE), str(UUID)});
    const bytes cancel = call(AGENT, "Cancel", {});
    const bytes release = call(AGENT, "Release", {});
    const bytes pin_as_string = call(AGENT, "RequestPinCode", {str("not-a-path")});

    // This call exists only so the method return and the error have something to answer; they take
    // their reply serial, 3, from it, and it is released once both are built.
    DBusMessage *reply_to = dbus_message_new_method_call(nullptr, AGENT_PATH, AGENT, "RequestPinCode");
    dbus_message_set_serial(reply_to, 3);
    DBusMessage *method_return = dbus_message_new_method_return(reply_to);
    DBusMessage *error = dbus_message_new_error(reply_to, "org.zelto.Error.Failed", "no");
    dbus_message_unref(reply_to);

    // Byte 4 is the body length's lowest byte in little-endian order and its highest in
    // big-endian, so either way the header claims more body than follows.
    bytes body_too_long = pincode;
    body_too_long[4] = static_cast<char>(body_too_long[4] + 1);  // body length, little or big end alike
    bytes bad_byte_order = pincode;
    bad_byte_order[0] = 'X';  // neither 'l' nor 'B'

    // Names must stay distinct: two seeds with one name would write the same file, and the later
    // one would overwrite the earlier.
    std::vector<seed> all = {
        // The six methods, answered.
        {"handled-RequestPinCode", input(PK, pincode)},
        {"handled-RequestPasskey", input(PK, passkey)},
        {"handled-RequestConfirmation", input(0, confirmation)},
        {"handled-Authorize", input(0, authorize)},
        {"handled-Cancel", input(0, cancel)},
        {"handled-Release", input(0, release)},
        // Settings and forms that change the answer, not whether there is one.
        {"handled-RequestPasskey-leading-zero", input(passkey_number(1), passkey)},
        {"handled-RequestPasskey-too-big", input(passkey_number(4), passkey)},
        {"handled-RequestPasskey-letters", input(passkey_number(5), passkey)},
        {"handled-RequestPinCode-non-ascii", input(passkey_number(6), pincode)},
        {"handled-Release-while-stopping", input(STOPPING, release)},
        {"handled-RequestPinCode-no-interface", input(PK, call(nullptr, "RequestPinCode", {path(DEVICE)}))},
        {"handled-RequestPinCode-extra-argument",
         input(PK, call(AGENT, "RequestPinCode", {path(DEVICE), str("extra")}))},
        // libdbus loads the first message and ignores what follows it.
        {"handled-RequestPinCode-trailing-bytes", input(PK, pincode + bytes(8, '\0'))},
        {"handled-rejected-RequestPinCode", input(PK | REJECT, pincode)},
        {"handled-rejected-RequestPasskey", input(PK | REJECT, passkey)},
        {"handled-rejected-RequestConfirmation", input(REJECT, confirmation)},
        {"handled-rejected-Authorize", input(REJECT, authorize)},
        {"handled-rejecting-Cancel", input(REJECT, cancel)},
        {"handled-rejecting-Release", input(REJECT | STOPPING, release)},
        // Declined: no passkey, wrong arguments, not the agent's call.
        {"declined-RequestPinCode-no-passkey", input(0, pincode)},
        {"declined-RequestPasskey-no-passkey", input(REJECT, passkey)},
        {"declined-RequestPinCode-string-argument", input(PK, pin_as_string)},
        {"declined-RequestPinCode-no-argument", input(PK, call(AGENT, "RequestPinCode", {}))},
        {"declined-RequestConfirmation-swapped", input(0, call(AGENT, "RequestConfirmation", {u32(7), path(DEVICE)}))},
        {"declined-Authorize-no-uuid", input(0, call(AGENT, "Authorize", {path(DEVICE)}))},
        {"declined-other-interface", input(PK, call("org.zelto.Other", "RequestPinCode", {path(DEVICE)}))},
        {"declined-unknown-member", input(PK, call(AGENT, "DisplayPasskey", {path(DEVICE), u32(5)}))},
        {"declined-signal",
         input(PK, marshal(with_args(dbus_message_new_signal(AGENT_PATH, AGENT, "RequestPinCode"), {path(DEVICE)})))},
        {"declined-method-return", input(PK, marshal(method_return))},
        {"declined-error", input(PK, marshal(error))},
        // Damaged: libdbus refuses to load them, so they never reach the agent.
        {"unloadable-nothing", bytes()},
        {"unloadable-settings-only", input(PK, bytes())},
        {"unloadable-zero-serial",
         input(PK, marshal(dbus_message_new_method_call(nullptr, AGENT_PATH, AGENT, "Cancel"), 0))},
        {"unloadable-truncated", input(PK, pincode.substr(0, pincode.size() / 2))},
        {"unloadable-bad-byte-order", input(PK, bad_byte_order)},
        {"unloadable-body-too-long", input(PK, body_too_long)},
        {"unloadable-string-as-path",
         input(PK, patched(pin_as_string, bytes("\x08\x01g\x00\x01s\x00", 7), bytes("\x08\x01g\x00\x01o\x00", 7)))},
        {"unloadable-not-utf8", input(PK, patched(pin_as_string, "not-a-path", "not-\xff-path"))},
    };
    return all;
}

bytes read_file(const std::string &name)
{
    std::ifstream in(name, std::ios::binary);
    // A missing file reads as text no seed equals, so --check counts it as stale instead of
    // stopping.
    if (!in)
        return "(missing)";
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char *argv[])
{
    // --check is recognised only as the first of exactly two arguments; in both forms the folder
    // is the last argument.
    bool checking = argc == 3 && strcmp(argv[1], "--check") == 0;
    if (!(argc == 2 || checking)) {
        fputs("usage: make_corpus [--check] DIR\n", stderr);
        return 2;
    }
    const std::string dir = argv[argc - 1];
    // Counted only when checking, so that every stale file is reported before failing; writing
    // stops at the first failure instead.
    int stale = 0;
    for (const seed &s : seeds()) {
        const std::string name = dir + "/" + s.name;
        if (checking) {
            // Each seed's file must match byte for byte, so any change to the generator shows up
            // here until the folder is rewritten.
            if (read_file(name) != s.data) {
                fprintf(stderr, "%s: not what the generator writes; run make_corpus %s\n", name.c_str(), dir.c_str());
                ++stale;
            }
            continue;
        }
        // Truncation makes a seed that has become shorter replace the old file's content entirely.
        std::ofstream out(name, std::ios::binary | std::ios::trunc);
        out.write(s.data.data(), static_cast<std::streamsize>(s.data.size()));
        // A failed open leaves the stream failed, so this single test covers both a file that
        // cannot be made and a write that did not complete.
        if (!out) {
            fprintf(stderr, "%s: cannot write\n", name.c_str());
            return 1;
        }
    }
    // Exits 1 if any seed's file differed or was missing, otherwise 0.
    return stale == 0 ? 0 : 1;
}
