// What the lights tests share: the module loaded the way the platform loads
// it, the LED tree under the private /sys/class, a recorder of attribute
// writes in the order they happen, and the log lines the module emitted.
#ifndef LIGHTS_TESTS_FAKE_LEDS_H
#define LIGHTS_TESTS_FAKE_LEDS_H

#include <hardware/lights.h>

#include <ostream>
#include <string>
#include <vector>

enum led_attr { lcd, buttons, amber, green, amber_blink, green_blink, attr_count };

extern const char *const attr_name[attr_count];
extern const char *const attr_path[attr_count];

// What every attribute holds before a case. Empty, because a tmpfs file is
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

// All six attributes back as empty plain files; fails the
// test unless /sys/class is the private tmpfs.
void reset_tree();
enum attr_fault { missing, directory, full_device };
void break_attr(led_attr attr, attr_fault fault);
std::string read_attr(led_attr attr);

// Records every attribute closed after writing, from now until writes().
void start_recording();
// "name=content" per write, in order; "!name=content" for an attribute
// changed without a write event.
std::string writes();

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
