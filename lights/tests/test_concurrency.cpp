// SPDX-License-Identifier: Apache-2.0
// Many threads driving battery, notifications, backlight and buttons at
// once; also built with ThreadSanitizer, which fails the run on any race.
#include "fake_leds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

constexpr int rounds = 300;
constexpr unsigned int colors[] = {0, 0xFFFF0000, 0xFF00FF00, 0x00FFFF00, 0xFF0000FF, 0xFF000000};

struct load_case {
    bool lcd_missing;  // failed opens also touch the once-only log flag
    int backlight_result;
};

class Concurrency : public testing::TestWithParam<load_case> {};

TEST_P(Concurrency, EveryCallReturnsAsItShould)
{
    reset_tree();
    if (GetParam().lcd_missing) {
        break_attr(LCD_BACKLIGHT_FILE, missing);
        break_attr(AMBER_BLINK_FILE, missing);
    }
    const char *const names[] = {"battery", "notifications", "backlight", "buttons"};
    light_device_t *devices[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i)
        ASSERT_NE(devices[i] = open_light(names[i]), nullptr);

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            light_device_t *device = devices[t % std::size(names)];
            int expected = (t % std::size(names)) == 2 ? GetParam().backlight_result : 0;
            for (int i = 0; i < rounds; ++i) {
                light_state_t state = {colors[(i + t) % std::size(colors)], i % 4, 100, 200, 0};
                if (device->set_light(device, &state) != expected)
                    ++wrong;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);

    // Still coherent, and no call left the lock held.
    reset_tree();
    light_state_t dark = {}, red = {0xFFFF0000, LIGHT_FLASH_NONE, 0, 0, 0};
    ASSERT_EQ(devices[0]->set_light(devices[0], &dark), 0);
    start_recording();
    ASSERT_EQ(devices[1]->set_light(devices[1], &red), 0);
    EXPECT_EQ(writes(), "AMBER_LED_FILE=1\nGREEN_LED_FILE=0\n");
    for (light_device_t *device : devices)
        device->common.close(&device->common);
}

// The reason module_lock exists: a battery and a notification update from
// two threads never interleave their writes on the shared indicator.
TEST(IndicatorLock, WritesNeverInterleave)
{
    reset_tree();
    light_device_t *devices[] = {open_light("battery"), open_light("notifications")};
    ASSERT_NE(devices[0], nullptr);
    ASSERT_NE(devices[1], nullptr);
    constexpr int threads_count = 4;

    start_recording();
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t) {
        threads.emplace_back([&, t] {
            light_device_t *device = devices[t % 2];
            for (int i = 0; i < rounds; ++i) {
                // Known flash modes only: every call then writes exactly two attributes.
                light_state_t state = {colors[(i + t) % std::size(colors)], i % 3, 0, 0, 0};
                device->set_light(device, &state);
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const std::vector<attr_write> seen = take_writes();
    for (light_device_t *device : devices)
        device->common.close(&device->common);

    ASSERT_EQ(seen.size(), 2u * threads_count * rounds);
    // Cut each thread's writes wherever another thread's come between: a
    // piece of odd length has split one call's pair.
    size_t piece = 0, split = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        ++piece;
        if (i + 1 == seen.size() || seen[i + 1].thread != seen[i].thread) {
            split += piece % 2;
            piece = 0;
        }
    }
    EXPECT_EQ(split, 0u) << "calls whose two writes had another call's between them";
}

INSTANTIATE_TEST_SUITE_P(Attributes, Concurrency, testing::Values(load_case{false, 0}, load_case{true, -ENOENT}));

}  // namespace
