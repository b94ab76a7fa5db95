// SPDX-License-Identifier: Apache-2.0
// Cases that need the module as a process first loads it: each is run as its
// own process (see CMakeLists.txt), never together with the others.
#include "fake_leds.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

void require_fresh_process()
{
    const char *path = getenv("LIGHTS_MODULE");
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(dlopen(path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "module already loaded in this process";
}

TEST(Fresh, BothLightsStartDark)
{
    require_fresh_process();
    reset_tree();
    start_recording();
    EXPECT_EQ(set_light("notifications", 0, LIGHT_FLASH_NONE), 0);
    EXPECT_EQ(writes(), "AMBER_LED_FILE=0\nGREEN_LED_FILE=0\n");
}

struct first_failure {
    const char *light;
    int flash_mode;
    int result;
    led_attr logged;
};

class FreshOpenFailure : public testing::TestWithParam<first_failure> {};

TEST_P(FreshOpenFailure, OnlyTheFirstIsLogged)
{
    require_fresh_process();
    reset_tree();
    take_log();
    // A failed write is returned but does not count as the logged failure.
    break_attr(LCD_BACKLIGHT_FILE, full_device);
    EXPECT_EQ(set_light("backlight", 0xFFFFFFFF), -ENOSPC);
    EXPECT_EQ(take_log(), std::vector<log_line>{});

    reset_tree();
    for (int attr = 0; attr < attr_count; ++attr)
        break_attr(led_attr(attr), attr == LCD_BACKLIGHT_FILE ? directory : missing);
    // The log call clobbers errno; the open's own error must come back.
    EXPECT_EQ(set_light(GetParam().light, 0xFFFF0000, GetParam().flash_mode), GetParam().result);
    std::string text = std::string("write_int failed to open ") + attr_path(GetParam().logged) + "\n";
    EXPECT_EQ(take_log(), (std::vector<log_line>{{6, "lights", text}}));

    EXPECT_EQ(set_light("backlight", 0xFF00FF00), -EISDIR);
    EXPECT_EQ(set_light("buttons", 1), 0);
    EXPECT_EQ(set_light("battery", 0xFFFF0000, LIGHT_FLASH_TIMED), 0);
    EXPECT_EQ(set_light("notifications", 0xFF0000FF), 0);
    EXPECT_EQ(take_log(), std::vector<log_line>{});
}

INSTANTIATE_TEST_SUITE_P(First, FreshOpenFailure,
                         testing::Values(first_failure{"backlight", LIGHT_FLASH_NONE, -EISDIR, LCD_BACKLIGHT_FILE},
                                         first_failure{"buttons", LIGHT_FLASH_NONE, 0, BUTTON_FILE},
                                         first_failure{"notifications", LIGHT_FLASH_TIMED, 0, AMBER_BLINK_FILE}));

}  // namespace
