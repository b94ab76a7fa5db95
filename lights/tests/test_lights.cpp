// SPDX-License-Identifier: Apache-2.0
// What each set operation writes, in which order, what it returns and what
// it logs, with the LED tree reset before every case.
#include "fake_leds.h"

#include <gtest/gtest.h>

namespace {

// The three flash modes the indicator knows, under short names so the case tables below stay on
// one line each.
constexpr int steady = LIGHT_FLASH_NONE, timed = LIGHT_FLASH_TIMED, hardware = LIGHT_FLASH_HARDWARE;

// Every case starts from the same place: all six attributes empty plain files, and no log lines
// left over from an earlier case.
class LedTree : public testing::Test {
protected:
    void SetUp() override
    {
        // This also undoes any break_attr() from the previous case, including the switch to an
        // unprivileged uid that a write_only fault makes when running as root.
        reset_tree();
        // take_log() returns everything since its last call, so draining it here keeps a case's
        // log check to the lines that case caused.
        take_log();
    }
};

// writes holds the exact expected writes() text, one "NAME=value" line per write in order, or
// empty when the light must touch nothing.
struct simple_case {
    const char *light;
    unsigned int color;
    const char *writes;
};

class SimpleLights : public LedTree, public testing::WithParamInterface<simple_case> {};

TEST_P(SimpleLights, WritesDecimalLine)
{
    start_recording();
    EXPECT_EQ(set_light(GetParam().light, GetParam().color), 0);
    EXPECT_EQ(writes(), GetParam().writes);
    EXPECT_TRUE(take_log().empty());
}

// Alpha is ignored: 0xFF000000 writes 0 and 0x00FFFFFF writes 255, while pure red, green and blue
// give 76, 149 and 28. Buttons are on or off: any non-zero RGB, even 0x000001, writes 255.
// Attention writes nothing for any colour.
INSTANTIATE_TEST_SUITE_P(Colors, SimpleLights,
                         testing::Values(
                             // Alpha alone is dark.
                             simple_case{"backlight", 0xFF000000, "LCD_BACKLIGHT_FILE=0\n"},
                             simple_case{"backlight", 0x00FFFFFF, "LCD_BACKLIGHT_FILE=255\n"},
                             simple_case{"backlight", 0x00FF0000, "LCD_BACKLIGHT_FILE=76\n"},
                             simple_case{"backlight", 0xFF00FF00, "LCD_BACKLIGHT_FILE=149\n"},
                             simple_case{"backlight", 0x000000FF, "LCD_BACKLIGHT_FILE=28\n"},
                             simple_case{"backlight", 0x00808080, "LCD_BACKLIGHT_FILE=128\n"},
                             simple_case{"backlight", 0x00010101, "LCD_BACKLIGHT_FILE=1\n"},
                             simple_case{"buttons", 0x00000001, "BUTTON_FILE=255\n"},
                             simple_case{"buttons", 0xFF000000, "BUTTON_FILE=0\n"},
                             simple_case{"buttons", 0x00FFFFFF, "BUTTON_FILE=255\n"},
                             simple_case{"attention", 0xFFFFFFFF, ""}, simple_case{"attention", 0, ""}));

// result is what set_light must return: only the backlight hands a failure back, while buttons and
// the indicator return 0 whatever fails.
struct failure_case {
    const char *light;
    led_attr attr;
    attr_fault fault;
    int result;
};

class FailingAttribute : public LedTree, public testing::WithParamInterface<failure_case> {};

TEST_P(FailingAttribute, ReturnCode)
{
    break_attr(GetParam().attr, GetParam().fault);
    // Steady red on the notification light writes AMBER_LED_FILE and then GREEN_LED_FILE, so
    // either of them can be the broken one.
    EXPECT_EQ(set_light(GetParam().light, 0xFFFF0000, steady), GetParam().result);
    // Failed writes are never logged; only the process's first failed open
    // is, which may be this one.
    const std::vector<log_line> log = take_log();
    // All cases share one process and only its first failed open is logged, so a case may or may
    // not produce the line; when it does, the line must name this case's attribute.
    if (!log.empty()) {
        const std::string line = std::string("write_int failed to open ") + attr_path(GetParam().attr) + "\n";
        // A full_device attribute opens fine and fails only on write, so it can never be the
        // logged open failure.
        EXPECT_NE(GetParam().fault, full_device) << "a failed write was logged";
        EXPECT_EQ(log, (std::vector<log_line>{{6, "lights", line}}));
    }
}

// write_only still returns 0: the module writes without reading, as a driver attribute with no
// show method requires.
INSTANTIATE_TEST_SUITE_P(Faults, FailingAttribute,
                         testing::Values(failure_case{"backlight", LCD_BACKLIGHT_FILE, missing, -ENOENT},
                                         failure_case{"backlight", LCD_BACKLIGHT_FILE, directory, -EISDIR},
                                         failure_case{"backlight", LCD_BACKLIGHT_FILE, full_device, -ENOSPC},
                                         failure_case{"backlight", LCD_BACKLIGHT_FILE, write_only, 0},
                                         failure_case{"buttons", BUTTON_FILE, missing, 0},
                                         failure_case{"buttons", BUTTON_FILE, directory, 0},
                                         failure_case{"buttons", BUTTON_FILE, full_device, 0},
                                         failure_case{"battery", AMBER_LED_FILE, missing, 0},
                                         failure_case{"notifications", AMBER_LED_FILE, full_device, 0},
                                         failure_case{"notifications", GREEN_LED_FILE, directory, 0}));

// A null state must return -22 from each of the four lights and write nothing at all; attention is
// left out of this check.
TEST_F(LedTree, StateRequired)
{
    start_recording();
    for (const char *name : {"backlight", "buttons", "battery", "notifications"}) {
        light_device_t *device = open_light(name);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->set_light(device, nullptr), -22) << name;
        device->common.close(&device->common);
    }
    EXPECT_EQ(writes(), "");
}

struct indicator_case {
    unsigned int battery;
    int battery_mode;
    unsigned int notification;
    int notification_mode;
    // last is re-sent with its own colour and mode, so the writes show what the module makes of
    // the combined battery and notification state.
    const char *last;  // set again, unchanged, while recording
    const char *writes;
    const char *log;
};

class Indicator : public LedTree, public testing::WithParamInterface<indicator_case> {};

TEST_P(Indicator, WritesInOrder)
{
    const indicator_case &c = GetParam();
    // Both lights are set before recording because the indicator's output depends on what the
    // module remembers about the other light.
    ASSERT_EQ(set_light("battery", c.battery, c.battery_mode), 0);
    ASSERT_EQ(set_light("notifications", c.notification, c.notification_mode), 0);
    // Emptying the files while the module keeps its stored states means the recorded writes come
    // from the repeated call alone.
    reset_tree();
    take_log();

    start_recording();
    bool battery_last = std::string(c.last) == "battery";
    EXPECT_EQ(set_light(c.last, battery_last ? c.battery : c.notification,
                        battery_last ? c.battery_mode : c.notification_mode),
              0);
    EXPECT_EQ(writes(), c.writes);
    std::vector<log_line> expected_log;
    // An empty log text means no line is expected; otherwise exactly one line, at priority 6 with
    // tag "lights".
    if (*c.log)
        expected_log.push_back({6, "lights", c.log});
    EXPECT_EQ(take_log(), expected_log);
}

// alpha has only the alpha byte set and therefore counts as dark, just like off.
constexpr unsigned int off = 0, alpha = 0xFF000000, red = 0xFFFF0000, green_ = 0xFF00FF00, blue = 0x000000FF,
                       yellow = 0x00FFFF00, white = 0xFFFFFFFF;

// Timed red on the battery writes AMBER_BLINK_FILE=4, but on the notification light it writes 1.
// With both lights lit, a yellow or red battery gives AMBER_BLINK_FILE=4 and a green or blue one
// gives 1, and odd modes such as 5, -1 or 9 change nothing. An unknown mode logs the colour with
// alpha stripped, for example 0xAB123456 becomes 0x00123456.
INSTANTIATE_TEST_SUITE_P(
    States, Indicator,
    testing::Values(
        // Notification alone.
        indicator_case{off, steady, red, steady, "notifications", "AMBER_LED_FILE=1\nGREEN_LED_FILE=0\n", ""},
        indicator_case{off, steady, yellow, steady, "notifications", "AMBER_LED_FILE=1\nGREEN_LED_FILE=1\n", ""},
        indicator_case{off, steady, off, steady, "notifications", "AMBER_LED_FILE=0\nGREEN_LED_FILE=0\n", ""},
        indicator_case{off, steady, red, timed, "notifications", "AMBER_BLINK_FILE=1\nGREEN_LED_FILE=0\n", ""},
        indicator_case{off, steady, green_, timed, "notifications", "GREEN_BLINK_FILE=1\nAMBER_LED_FILE=0\n", ""},
        indicator_case{off, steady, yellow, hardware, "notifications", "AMBER_BLINK_FILE=1\nGREEN_BLINK_FILE=1\n", ""},
        indicator_case{off, steady, off, hardware, "notifications", "AMBER_BLINK_FILE=0\nGREEN_BLINK_FILE=0\n", ""},
        indicator_case{alpha, timed, red, steady, "notifications", "AMBER_LED_FILE=1\nGREEN_LED_FILE=0\n", ""},
        // Battery alone: a flashing amber battery blinks its own way.
        indicator_case{red, steady, off, steady, "battery", "AMBER_LED_FILE=1\nGREEN_LED_FILE=0\n", ""},
        indicator_case{red, timed, off, steady, "battery", "AMBER_BLINK_FILE=4\nGREEN_LED_FILE=0\n", ""},
        indicator_case{red, hardware, alpha, timed, "battery", "AMBER_BLINK_FILE=4\nGREEN_LED_FILE=0\n", ""},
        indicator_case{green_, steady, off, steady, "battery", "AMBER_LED_FILE=0\nGREEN_LED_FILE=1\n", ""},
        indicator_case{blue, steady, off, steady, "battery", "AMBER_LED_FILE=0\nGREEN_LED_FILE=1\n", ""},
        indicator_case{0x00FF00FF, timed, off, steady, "battery", "GREEN_BLINK_FILE=1\nAMBER_LED_FILE=0\n", ""},
        indicator_case{yellow, timed, off, steady, "battery", "AMBER_BLINK_FILE=1\nGREEN_BLINK_FILE=1\n", ""},
        // Both lit: the battery's colour alone decides, whichever was set.
        indicator_case{yellow, steady, white, steady, "battery", "AMBER_BLINK_FILE=4\nGREEN_LED_FILE=1\n", ""},
        indicator_case{yellow, steady, blue, timed, "notifications", "AMBER_BLINK_FILE=4\nGREEN_LED_FILE=1\n", ""},
        indicator_case{red, timed, green_, steady, "notifications", "AMBER_BLINK_FILE=4\nGREEN_LED_FILE=1\n", ""},
        indicator_case{green_, steady, red, steady, "notifications", "AMBER_BLINK_FILE=1\nGREEN_LED_FILE=1\n", ""},
        indicator_case{green_, 5, red, timed, "battery", "AMBER_BLINK_FILE=1\nGREEN_LED_FILE=1\n", ""},
        indicator_case{blue, -1, 0x00000001, 9, "notifications", "AMBER_BLINK_FILE=1\nGREEN_LED_FILE=1\n", ""},
        // Unknown flash modes: logged, nothing written.
        indicator_case{off, steady, off, 3, "notifications", "",
                       "set_led_state: unknown mode, colorRGB=0x00000000 flashMode=3\n"},
        indicator_case{off, steady, red, -1, "notifications", "",
                       "set_led_state: unknown mode, colorRGB=0x00FF0000 flashMode=-1\n"},
        indicator_case{0xAB123456, 7, off, steady, "battery", "",
                       "set_led_state: unknown mode, colorRGB=0x00123456 flashMode=7\n"}));

}  // namespace
