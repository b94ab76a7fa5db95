// SPDX-License-Identifier: Apache-2.0
// Hostile states and a hostile LED tree: every kind of flash mode and
// colour, attributes that are missing, read-only, a folder or a symlink
// loop. Each call must return its defined code and keep the log rules: only
// the first failed open of the process is logged, the unknown-mode line
// every time.
#include "fake_leds.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// Representative flash modes from INT_MIN to INT_MAX; 0, 1 and 2 are the
// ones the indicator knows.
constexpr int all_modes[] = {INT_MIN, INT_MIN + 1, -65536, -2, -1, 0, 1, 2, 3, 4, 256, 65536, INT_MAX - 1, INT_MAX};

// The unknown ones, with the decimal text the log line gives each.
struct mode_text {
    int mode;
    const char *text;
};
constexpr mode_text unknown_modes[] = {
    {INT_MIN, "-2147483648"},
    {INT_MIN + 1, "-2147483647"},
    {-65536, "-65536"},
    {-2, "-2"},
    {-1, "-1"},
    {3, "3"},
    {4, "4"},
    {256, "256"},
    {65536, "65536"},
    {INT_MAX - 1, "2147483646"},
    {INT_MAX, "2147483647"},
};

// With and without alpha, dark ones among them, and the colour as the log
// line gives it: alpha gone, eight hex digits.
struct color_text {
    unsigned int color;
    const char *rgb;
};
constexpr color_text colors[] = {
    {0x00000000, "0x00000000"}, {0xFF000000, "0x00000000"}, {0x80000000, "0x00000000"}, {0x00FF0000, "0x00FF0000"},
    {0x7FFF0000, "0x00FF0000"}, {0x0000FF00, "0x0000FF00"}, {0xFF0000FF, "0x000000FF"}, {0x00FFFF00, "0x00FFFF00"},
    {0x01010101, "0x00010101"}, {0xFFFFFFFF, "0x00FFFFFF"}, {0x00123456, "0x00123456"},
};
constexpr unsigned int sample_colors[] = {0x00000000, 0xFF000000, 0x7FFF0000, 0x01010101, 0xFFFFFFFF};

void PrintTo(const mode_text &m, std::ostream *out) { *out << m.text; }
void PrintTo(const color_text &c, std::ostream *out) { *out << std::hex << c.color << std::dec; }

std::string unknown_mode_line(const color_text &color, const mode_text &mode)
{
    return std::string("set_led_state: unknown mode, colorRGB=") + color.rgb + " flashMode=" + mode.text + "\n";
}

// The fields no light reads get hostile values too, tied to the mode.
light_state_t hostile_state(unsigned int color, int mode) { return {color, mode, mode, ~mode, mode}; }

int set_state(const char *name, const light_state_t &state)
{
    light_device_t *device = open_light(name);
    if (!device) {
        ADD_FAILURE() << "cannot open " << name;
        return INT_MIN;
    }
    int result = device->set_light(device, &state);
    device->common.close(&device->common);
    return result;
}

// What one call writes, with the tree reset before it.
struct outcome {
    int result;
    std::string writes;
    std::vector<log_line> log;
};

outcome record(const char *name, const light_state_t &state)
{
    reset_tree();
    take_log();
    start_recording();
    outcome seen;
    seen.result = set_state(name, state);
    seen.writes = writes();
    seen.log = take_log();
    return seen;
}

// Leaves both indicator lights at the given states, the last one set last.
void set_indicator(const light_state_t &battery, const light_state_t &notification, bool battery_last)
{
    if (battery_last) {
        ASSERT_EQ(set_state("notifications", notification), 0);
        ASSERT_EQ(set_state("battery", battery), 0);
    } else {
        ASSERT_EQ(set_state("battery", battery), 0);
        ASSERT_EQ(set_state("notifications", notification), 0);
    }
}

// ---- unknown flash modes on the light the indicator shows ----------------

using unknown_case = std::tuple<const char *, color_text, mode_text>;

class UnknownMode : public testing::TestWithParam<unknown_case> {};

TEST_P(UnknownMode, LoggedEveryTimeAndNothingWritten)
{
    const auto [light, color, mode] = GetParam();
    const bool is_battery = std::string(light) == "battery";
    const light_state_t off = {0, LIGHT_FLASH_NONE, 0, 0, 0};
    ASSERT_EQ(set_state(is_battery ? "notifications" : "battery", off), 0);

    const outcome seen = record(light, hostile_state(color.color, mode.mode));
    EXPECT_EQ(seen.result, 0);
    if (is_battery && std::string(color.rgb) == "0x00000000") {
        // A dark battery shows the notification, which is off and steady.
        EXPECT_EQ(seen.writes, "AMBER_LED_FILE=0\nGREEN_LED_FILE=0\n");
        EXPECT_EQ(seen.log, std::vector<log_line>{});
    } else {
        EXPECT_EQ(seen.writes, "");
        EXPECT_EQ(seen.log, (std::vector<log_line>{{6, "lights", unknown_mode_line(color, mode)}}));
    }
}

INSTANTIATE_TEST_SUITE_P(Hostile, UnknownMode,
                         testing::Combine(testing::Values("battery", "notifications"), testing::ValuesIn(colors),
                                          testing::ValuesIn(unknown_modes)));

// ---- lights whose flash mode plays no part ------------------------------

using ignored_case = std::tuple<const char *, unsigned int, int>;

class ModeIgnored : public testing::TestWithParam<ignored_case> {};

TEST_P(ModeIgnored, SameAsSteady)
{
    const auto [light, color, mode] = GetParam();
    const outcome steady = record(light, {color, LIGHT_FLASH_NONE, 0, 0, 0});
    const outcome seen = record(light, hostile_state(color, mode));
    EXPECT_EQ(seen.result, steady.result);
    EXPECT_EQ(seen.result, 0);
    EXPECT_EQ(seen.writes, steady.writes);
    EXPECT_EQ(seen.log, std::vector<log_line>{});
}

INSTANTIATE_TEST_SUITE_P(Hostile, ModeIgnored,
                         testing::Combine(testing::Values("backlight", "buttons", "attention"),
                                          testing::ValuesIn(sample_colors), testing::ValuesIn(all_modes)));

// Both indicator lights lit: a fixed pattern from the battery's colour, so
// neither mode, however wild, changes it or is logged.
struct lit_battery {
    unsigned int color;
    const char *writes;
};
constexpr lit_battery lit_batteries[] = {
    {0x00FF0000, "AMBER_BLINK_FILE=4\nGREEN_LED_FILE=1\n"},  // red
    {0xFFFFFF00, "AMBER_BLINK_FILE=4\nGREEN_LED_FILE=1\n"},  // yellow
    {0x7F0000FF, "AMBER_BLINK_FILE=1\nGREEN_LED_FILE=1\n"},  // blue shows green
    {0x00000001, "AMBER_BLINK_FILE=1\nGREEN_LED_FILE=1\n"},
    {0xFF00FF00, "AMBER_BLINK_FILE=1\nGREEN_LED_FILE=1\n"},  // green
};
void PrintTo(const lit_battery &b, std::ostream *out) { *out << std::hex << b.color << std::dec; }

using both_case = std::tuple<lit_battery, int, bool>;

class BothLit : public testing::TestWithParam<both_case> {};

TEST_P(BothLit, ModesPlayNoPart)
{
    const auto [lit, mode, battery_last] = GetParam();
    const unsigned int notification_color = 0xFF00FF00;
    const char *last = battery_last ? "battery" : "notifications";

    const light_state_t battery = hostile_state(lit.color, mode);
    const light_state_t notification = hostile_state(notification_color, mode);
    set_indicator(battery, notification, battery_last);
    const outcome seen = record(last, battery_last ? battery : notification);

    EXPECT_EQ(seen.result, 0);
    EXPECT_EQ(seen.writes, lit.writes);
    EXPECT_EQ(seen.log, std::vector<log_line>{});
}

INSTANTIATE_TEST_SUITE_P(Hostile, BothLit,
                         testing::Combine(testing::ValuesIn(lit_batteries), testing::ValuesIn(all_modes),
                                          testing::Bool()));

// ---- a hostile LED tree --------------------------------------------------

enum tree_fault {
    read_only_file,   // the attribute refuses a write open
    read_only_tree,   // every attribute refuses a write open
    symlink_loop,     // the attribute is a symlink to itself
    led_folder_gone,  // the LED's folder is missing altogether
    missing_file,
    folder_in_place,
};

const char *const fault_name[] = {"read_only_file",  "read_only_tree", "symlink_loop",
                                  "led_folder_gone", "missing_file",   "folder_in_place"};

// A file's mode does not stop root, so read-only means an attribute that the
// kernel itself refuses to open for writing.
void make_tree_read_only()
{
    for (int attr = 0; attr < attr_count; ++attr)
        break_attr(led_attr(attr), read_only);
}

void apply(tree_fault fault, led_attr attr)
{
    const std::string path = tree_path(attr);
    switch (fault) {
    case read_only_file: break_attr(attr, read_only); break;
    case read_only_tree: make_tree_read_only(); break;
    case symlink_loop:
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
        break;
    case led_folder_gone: {
        const std::string dir = path.substr(0, path.rfind('/'));
        for (int other = 0; other < attr_count; ++other) {
            const std::string other_path = tree_path(led_attr(other));
            if (other_path.rfind(dir + "/", 0) == 0) {
                ASSERT_EQ(unlink(other_path.c_str()), 0) << other_path;
            }
        }
        ASSERT_EQ(rmdir(dir.c_str()), 0) << dir;
        break;
    }
    case missing_file: break_attr(attr, missing); break;
    case folder_in_place: break_attr(attr, directory); break;
    }
}

// The backlight's result when the kernel refuses the write open.
constexpr int refused = INT_MAX;

struct tree_case {
    const char *light;
    light_state_t state;
    led_attr attr;  // the attribute broken
    tree_fault fault;
    int result;
    led_attr logged;     // the first open that fails; attr_count: none
    const char *writes;  // the writes made, in order
};

void PrintTo(const tree_case &c, std::ostream *out)
{
    *out << c.light << " " << attr_name[c.attr] << " " << fault_name[c.fault];
}

// Open failures logged in this process by these cases: never more than one.
int open_failures_logged = 0;

class HostileTree : public testing::TestWithParam<tree_case> {
protected:
    void TearDown() override { reset_tree(); }
};

TEST_P(HostileTree, DefinedResult)
{
    const tree_case &c = GetParam();
    // The indicator shows the light set here alone.
    const light_state_t off = {0, LIGHT_FLASH_NONE, 0, 0, 0};
    if (std::string(c.light) == "battery") {
        ASSERT_EQ(set_state("notifications", off), 0);
    } else if (std::string(c.light) == "notifications") {
        ASSERT_EQ(set_state("battery", off), 0);
    }
    reset_tree();
    take_log();
    apply(c.fault, c.attr);
    start_recording();
    EXPECT_EQ(set_state(c.light, c.state), c.result == refused ? -read_only_errno() : c.result);
    EXPECT_EQ(writes(), c.writes);
    // Only the first failed open of the process is logged: this case's, if
    // none before it was.
    std::vector<log_line> log = take_log();
    if (!log.empty()) {
        ASSERT_NE(c.logged, attr_count) << "logged although no open failed";
        const std::string line = std::string("write_int failed to open ") + attr_path(c.logged) + "\n";
        EXPECT_EQ(log, (std::vector<log_line>{{6, "lights", line}}));
        ++open_failures_logged;
    }
    EXPECT_LE(open_failures_logged, 1);
}

constexpr light_state_t white = {0xFFFFFFFF, LIGHT_FLASH_NONE, 0, 0, 0};
constexpr light_state_t red_steady = {0xFFFF0000, LIGHT_FLASH_NONE, 0, 0, 0};
constexpr light_state_t red_timed = {0x00FF0000, LIGHT_FLASH_TIMED, 100, 100, 0};
constexpr light_state_t green_hardware = {0x0000FF00, LIGHT_FLASH_HARDWARE, 0, 0, 0};

INSTANTIATE_TEST_SUITE_P(
    Faults, HostileTree,
    testing::Values(
        // The backlight hands the open's errno back.
        tree_case{"backlight", white, LCD_BACKLIGHT_FILE, read_only_file, refused, LCD_BACKLIGHT_FILE, ""},
        tree_case{"backlight", white, LCD_BACKLIGHT_FILE, read_only_tree, refused, LCD_BACKLIGHT_FILE, ""},
        tree_case{"backlight", white, LCD_BACKLIGHT_FILE, symlink_loop, -ELOOP, LCD_BACKLIGHT_FILE, ""},
        tree_case{"backlight", white, LCD_BACKLIGHT_FILE, led_folder_gone, -ENOENT, LCD_BACKLIGHT_FILE, ""},
        // The buttons and the indicator report 0 whatever fails, and a
        // failure on one attribute does not stop the next write.
        tree_case{"buttons", white, BUTTON_FILE, read_only_file, 0, BUTTON_FILE, ""},
        tree_case{"buttons", white, BUTTON_FILE, read_only_tree, 0, BUTTON_FILE, ""},
        tree_case{"buttons", white, BUTTON_FILE, symlink_loop, 0, BUTTON_FILE, ""},
        tree_case{"battery", red_steady, AMBER_LED_FILE, read_only_file, 0, AMBER_LED_FILE, "GREEN_LED_FILE=0\n"},
        tree_case{"battery", red_steady, AMBER_LED_FILE, symlink_loop, 0, AMBER_LED_FILE, "GREEN_LED_FILE=0\n"},
        tree_case{"battery", red_steady, AMBER_LED_FILE, read_only_tree, 0, AMBER_LED_FILE, ""},
        tree_case{"battery", red_timed, AMBER_BLINK_FILE, led_folder_gone, 0, AMBER_BLINK_FILE, "GREEN_LED_FILE=0\n"},
        tree_case{"battery", red_timed, GREEN_LED_FILE, folder_in_place, 0, GREEN_LED_FILE, "AMBER_BLINK_FILE=4\n"},
        tree_case{"notifications", red_timed, AMBER_BLINK_FILE, read_only_file, 0, AMBER_BLINK_FILE,
                  "GREEN_LED_FILE=0\n"},
        tree_case{"notifications", green_hardware, GREEN_BLINK_FILE, missing_file, 0, GREEN_BLINK_FILE,
                  "AMBER_LED_FILE=0\n"},
        tree_case{"notifications", green_hardware, GREEN_LED_FILE, led_folder_gone, 0, GREEN_BLINK_FILE,
                  "AMBER_LED_FILE=0\n"},
        tree_case{"notifications", red_steady, GREEN_LED_FILE, read_only_file, 0, GREEN_LED_FILE, "AMBER_LED_FILE=1\n"},
        // The attention light touches nothing, even in a broken tree.
        tree_case{"attention", white, LCD_BACKLIGHT_FILE, read_only_tree, 0, attr_count, ""}));

// ---- as a process first meets a read-only tree ---------------------------

TEST(FreshHostile, ReadOnlyTreeLogsOnlyTheFirstOpen)
{
    const char *path = getenv("LIGHTS_MODULE");
    ASSERT_NE(path, nullptr);
    ASSERT_EQ(dlopen(path, RTLD_NOW | RTLD_NOLOAD), nullptr) << "module already loaded in this process";
    reset_tree();
    take_log();
    make_tree_read_only();

    EXPECT_EQ(set_state("notifications", red_timed), 0);
    const std::string line = std::string("write_int failed to open ") + attr_path(AMBER_BLINK_FILE) + "\n";
    EXPECT_EQ(take_log(), (std::vector<log_line>{{6, "lights", line}}));
    EXPECT_EQ(set_state("backlight", white), -read_only_errno());
    EXPECT_EQ(set_state("buttons", white), 0);
    EXPECT_EQ(set_state("battery", green_hardware), 0);
    EXPECT_EQ(take_log(), std::vector<log_line>{});

    // The unknown-mode line is not the open failure's: it comes every time.
    const light_state_t off = {0, LIGHT_FLASH_NONE, 0, 0, 0};
    EXPECT_EQ(set_state("battery", off), 0);
    const mode_text modes[] = {{INT_MIN, "-2147483648"}, {3, "3"}, {INT_MAX, "2147483647"}};
    for (const mode_text &mode : modes) {
        EXPECT_EQ(set_state("notifications", hostile_state(0xFF00FF00, mode.mode)), 0);
        EXPECT_EQ(take_log(),
                  (std::vector<log_line>{{6, "lights", unknown_mode_line({0xFF00FF00, "0x0000FF00"}, mode)}}));
    }
}

}  // namespace
