// SPDX-License-Identifier: Apache-2.0
// The descriptor, the exported paths, opening and closing devices, and the
// record layout the platform's loader relies on.
#include "fake_leds.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>

extern "C" const size_t c_record_layout[];
extern "C" void fail_calloc(int on);

namespace {

// Pointer size, so one table of expected sizes holds on every target; on a 64-bit target the first
// entry is 8 + 30 * 8 = 248, and on a 32-bit one it is 8 + 30 * 4 = 128.
constexpr size_t word = sizeof(void *);

TEST(Records, LayoutAsTheLoaderExpects)
{
    // 128 and 64 bytes on 32-bit targets; the same word counts elsewhere.
    const size_t expected[] = {8 + 30 * word, 8 + 3 * word,  8 + 5 * word,  8 + 14 * word,
                               8 + 13 * word, 8 + 15 * word, 8 + 14 * word, 20};
    // Reads as many entries as the expected table holds, eight, and tags each failure with its
    // index.
    for (size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(c_record_layout[i], expected[i]) << "entry " << i;
}

TEST(Descriptor, Fields)
{
    hw_module_t *hmi = module_hmi();
    ASSERT_NE(hmi, nullptr);
    EXPECT_EQ(hmi->tag, 0x48574D54u);
    EXPECT_EQ(hmi->version_major, 2);
    EXPECT_EQ(hmi->version_minor, 0);
    EXPECT_STREQ(hmi->id, "lights");
    EXPECT_STREQ(hmi->name, "7x27 lights module");
    ASSERT_NE(hmi->author, nullptr);
    EXPECT_GT(strlen(hmi->author), 0u);
    ASSERT_NE(hmi->methods, nullptr);
    EXPECT_NE(hmi->methods->open, nullptr);
    // The descriptor as built leaves dso null.
    EXPECT_EQ(hmi->dso, nullptr);
    // Every reserved word of the descriptor must be zero.
    for (uintptr_t reserved : hmi->reserved)
        EXPECT_EQ(reserved, 0u);
}

TEST(Descriptor, ExportedPaths)
{
    static const struct {
        const char *symbol, *path;
    } paths[] = {
        {"LCD_BACKLIGHT_FILE", "/sys/class/leds/lcd-backlight/brightness"},
        {"BUTTON_FILE", "/sys/class/leds/button-backlight/brightness"},
        {"AMBER_LED_FILE", "/sys/class/leds/amber/brightness"},
        {"GREEN_LED_FILE", "/sys/class/leds/green/brightness"},
        {"AMBER_BLINK_FILE", "/sys/class/leds/amber/blink"},
        {"GREEN_BLINK_FILE", "/sys/class/leds/green/blink"},
    };
    ASSERT_NE(module_handle(), nullptr);
    for (const auto &entry : paths) {
        // dlsym yields the address of the exported pointer variable, so it is dereferenced once to
        // reach the path string.
        auto *pointer = static_cast<const char *const *>(dlsym(module_handle(), entry.symbol));
        ASSERT_NE(pointer, nullptr) << entry.symbol;
        EXPECT_STREQ(*pointer, entry.path) << entry.symbol;
    }
    // init_globals must be exported as well as the six paths.
    EXPECT_NE(dlsym(module_handle(), "init_globals"), nullptr);
}

struct open_case {
    const char *name;
    int result;
};

class Open : public testing::TestWithParam<open_case> {};

TEST_P(Open, DeviceOrRefusal)
{
    hw_module_t *hmi = module_hmi();
    ASSERT_NE(hmi, nullptr);
    // A sentinel device: on a refused name, open must leave the caller's pointer as it found it.
    hw_device_t untouched{};
    hw_device_t *device = &untouched;
    // ASSERT rather than EXPECT, so a wrong result stops the test before the device is
    // dereferenced.
    ASSERT_EQ(hmi->methods->open(hmi, GetParam().name, &device), GetParam().result);
    if (GetParam().result != 0) {
        EXPECT_EQ(device, &untouched);
        return;
    }
    auto *light = reinterpret_cast<light_device_t *>(device);
    EXPECT_EQ(device->tag, 0x48574454u);
    EXPECT_EQ(device->version, 0u);
    EXPECT_EQ(device->module, hmi);
    for (uintptr_t reserved : device->reserved)
        EXPECT_EQ(reserved, 0u);
    EXPECT_NE(light->set_light, nullptr);
    ASSERT_NE(device->close, nullptr);
    // Closing each opened device must return 0.
    EXPECT_EQ(device->close(device), 0);
}

// Names match exactly: no other case, no empty name, no trailing space, no longer or shorter
// neighbour of a known name.
INSTANTIATE_TEST_SUITE_P(Names, Open,
                         testing::Values(open_case{"backlight", 0}, open_case{"buttons", 0}, open_case{"battery", 0},
                                         open_case{"attention", 0}, open_case{"notifications", 0},
                                         open_case{"Backlight", -22}, open_case{"", -22}, open_case{"battery ", -22},
                                         open_case{"lights", -22}, open_case{"backlights", -22}));

TEST(OpenFaults, NullArgumentsAndAllocationFailure)
{
    hw_module_t *hmi = module_hmi();
    ASSERT_NE(hmi, nullptr);
    hw_device_t untouched{};
    hw_device_t *device = &untouched;
    EXPECT_EQ(hmi->methods->open(hmi, nullptr, &device), -22);
    // A null out-pointer is refused with the same negative errno as a null name.
    EXPECT_EQ(hmi->methods->open(hmi, "backlight", nullptr), -22);

    // The failure is switched off again straight after the one call and before any check, so later
    // tests allocate normally.
    fail_calloc(1);
    int result = hmi->methods->open(hmi, "battery", &device);
    fail_calloc(0);
    EXPECT_EQ(result, -12);
    EXPECT_EQ(device, &untouched);
}

TEST(OpenFaults, CloseOfNothingIsHarmless)
{
    light_device_t *device = open_light("buttons");
    ASSERT_NE(device, nullptr);
    // Closing a null device is a no-op that returns 0; the real device is then closed as usual.
    EXPECT_EQ(device->common.close(nullptr), 0);
    EXPECT_EQ(device->common.close(&device->common), 0);
}

// A lights service that starts a child while a light is being set must not
// hand it the attribute.
TEST(Writes, OnCloseOnExecDescriptors)
{
    // Set before reset_tree, so its writes are not among the recorded ones.
    ASSERT_EQ(set_light("notifications", 0), 0);
    reset_tree();
    start_recording();
    EXPECT_EQ(set_light("backlight", 0xFFFFFFFF), 0);
    EXPECT_EQ(set_light("battery", 0xFFFF0000, LIGHT_FLASH_TIMED), 0);
    const std::vector<attr_write> made = take_writes();
    // The two calls make three writes between them, and each must be close-on-exec.
    EXPECT_EQ(made.size(), 3u);
    for (const attr_write &w : made)
        EXPECT_TRUE(w.close_on_exec) << attr_name[w.attr];
}

}  // namespace
