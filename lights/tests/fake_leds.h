/* SPDX-License-Identifier: Apache-2.0 */
// What the lights tests share: the module loaded the way the platform loads
// it, the LED tree under the private /sys/class, a recorder of attribute
// writes in the order they happen, and the log lines the module emitted.
#ifndef LIGHTS_TESTS_FAKE_LEDS_H
#define LIGHTS_TESTS_FAKE_LEDS_H

#include <hardware/lights.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

// The attributes the module writes, each named as the module's exported
// pointer to its path; attr_name[attr] is that symbol's name.
enum led_attr {
    LCD_BACKLIGHT_FILE,
    BUTTON_FILE,
    AMBER_LED_FILE,
    GREEN_LED_FILE,
    AMBER_BLINK_FILE,
    GREEN_BLINK_FILE,
    attr_count
};

extern const char *const attr_name[attr_count];
// The path the loaded module exports for attr, read through dlsym: the
// module is the one place that knows the board's paths.
const char *attr_path(led_attr attr);

// What every attribute holds before a case. Empty, because a plain file is
// not truncated by a write as a sysfs attribute is replaced: what it holds
// afterwards is exactly what was written.
inline const std::string sentinel = "";

// The module from $LIGHTS_MODULE, dlopened once; nullptr with a test failure
// when it cannot be loaded.
void *module_handle();
hw_module_t *module_hmi();

// A fresh device for name (closed by the caller), nullptr when open fails.
light_device_t *open_light(const char *name);

// Opens name, sets state, closes; returns set_light's result.
int set_light(const char *name, unsigned int color, int flash_mode = LIGHT_FLASH_NONE);

// The LED tree lives in the test's own folder ($UMOCKDEV_DIR/sys/...), where
// umockdev's preload library sends the module's /sys paths. Before the tree
// or the module is first touched, the process aborts unless that redirection
// is in force: a test run by hand on a board must never reach its LEDs.
// The real file behind an attribute, for the test's own file work.
std::string tree_path(led_attr attr);

// All six attributes back as empty plain files.
void reset_tree();
// missing: no file; directory: a folder in its place; full_device: a link to
// /dev/full, so the write fails; read_only: a link to a read-only kernel
// attribute, whose write open the kernel refuses to root as to anyone;
// write_only: mode 0200, as a driver offers an attribute with no show
// method. A file's mode binds no root, so for root the file goes to an
// unprivileged uid and set_light() runs as that uid until reset_tree().
enum attr_fault { missing, directory, full_device, read_only, write_only };
void break_attr(led_attr attr, attr_fault fault);
// What a write open of a read_only attribute fails with (EACCES, or EROFS
// where /proc/sys is mounted read-only).
int read_only_errno();
std::string read_attr(led_attr attr);

// Records every write to an attribute, as the module makes it, from now
// until writes() or take_writes().
void start_recording();
// "name=content" per write, in order, name being attr_name[attr];
// "!name=content" for an attribute changed without a write.
std::string writes();
struct attr_write {
    std::thread::id thread;
    led_attr attr;
    std::string text;
    bool close_on_exec;  // the descriptor's, as written through
};
std::vector<attr_write> take_writes();

struct log_line {
    int prio;
    std::string tag;
    std::string text;
    bool operator==(const log_line &) const = default;
};
inline void PrintTo(const log_line &line, std::ostream *out)
{
    *out << line.prio << " " << line.tag << " \"" << line.text << "\"";
}
// Lines logged by the module since the last take_log().
std::vector<log_line> take_log();

#endif
