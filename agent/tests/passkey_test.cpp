// SPDX-License-Identifier: Apache-2.0
// The number RequestPasskey answers with: strtoul in base 10 as a 32-bit
// unsigned long reads the passkey, on every host.
#include "agent.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace {

struct passkey_case {
    const char *text;
    dbus_uint32_t number;
};

const passkey_case cases[] = {
    // plain digits
    {"0", 0},
    {"123456", 123456},
    {"000123", 123},
    {"4294967295", 4294967295u},
    {"00000000004294967295", 4294967295u},
    // no digits at all
    {"", 0},
    {"abc", 0},
    {"-", 0},
    {"+", 0},
    {"0x1F", 0},
    // conversion stops at the first non-digit
    {"12ab34", 12},
    {"1 2", 1},
    {"1e3", 1},
    {"4294967295x", 4294967295u},
    // leading white space of the C locale only, then one optional sign
    {" \t\n\v\f\r77", 77},
    {"\xc2\xa0"
     "5",
     0},  // no-break space is not a blank here
    {"+5", 5},
    {"  +5", 5},
    {"--5", 0},
    {"+-5", 0},
    {"- 5", 0},
    {"5 -", 5},
    // a minus sign negates modulo 2^32
    {"-0", 0},
    {"-1", 4294967295u},
    {"-5", 4294967291u},
    {"-4294967295", 1},
    {"-2147483648", 2147483648u},
    // beyond 32 bits: the largest value, whatever the sign
    {"4294967296", 4294967295u},
    {"8589934593", 4294967295u},  // 2^33 + 1: not its low 32 bits
    {"18446744073709551616", 4294967295u},
    {"99999999999999999999999999999", 4294967295u},
    {"-4294967296", 4294967295u},
    {"-8589934593", 4294967295u},
};

class PasskeyNumber : public testing::TestWithParam<passkey_case> {};

TEST_P(PasskeyNumber, ReadsAsA32BitStrtoul)
{
    const passkey_case &c = GetParam();
    EXPECT_EQ(passkey_number(c.text), c.number) << "text \"" << c.text << "\"";
    // Where unsigned long is 32 bits wide the C library is the reference.
    if constexpr (sizeof(unsigned long) == 4) {
        EXPECT_EQ(passkey_number(c.text), strtoul(c.text, nullptr, 10)) << "text \"" << c.text << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PasskeyNumber, testing::ValuesIn(cases));

}  // namespace
