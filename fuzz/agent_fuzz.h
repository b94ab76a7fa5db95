/* SPDX-License-Identifier: Apache-2.0 */
// The agent object's fuzz entry point, shared by the libFuzzer target and the
// corpus replay program.
//
// An input is one settings byte followed by one marshalled D-Bus message:
//   bit 0     passkey set
//   bit 1     reject mode
//   bit 2     a stop was requested (Release stays quiet)
//   bits 3-5  which passkey text (the table in agent_fuzz.cpp)
//   bits 6-7  unused
// The delay is always 0. The message is demarshalled by libdbus and handed
// to agent_message on the client side of a real peer connection; every reply
// is read back on the server side and checked.
#ifndef FUZZ_AGENT_FUZZ_H
#define FUZZ_AGENT_FUZZ_H

#include <stddef.h>
#include <stdint.h>

enum fuzz_outcome {
    fuzz_unloadable,  // no settings byte, or libdbus would not load the message
    fuzz_declined,    // agent_message: not yet handled
    fuzz_handled,     // agent_message: handled, exactly one reply went out
};

inline constexpr uint8_t fuzz_passkey_set = 1u << 0;
inline constexpr uint8_t fuzz_reject = 1u << 1;
inline constexpr uint8_t fuzz_stopping = 1u << 2;
inline constexpr int fuzz_passkey_shift = 3;
inline constexpr int fuzz_passkey_count = 8;

// What the last input came to.
extern fuzz_outcome fuzz_last_outcome;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif
