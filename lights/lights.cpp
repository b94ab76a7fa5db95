// SPDX-License-Identifier: Apache-2.0
// The lights module: its descriptor, opening and closing light devices, the
// attribute writer and the lights that keep no memory between calls.
#include "lights_internal.h"

#include <log/log.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

const char *const LCD_BACKLIGHT_FILE = "/sys/class/leds/lcd-backlight/brightness";
const char *const BUTTON_FILE = "/sys/class/leds/button-backlight/brightness";
const char *const AMBER_LED_FILE = "/sys/class/leds/amber/brightness";
const char *const GREEN_LED_FILE = "/sys/class/leds/green/brightness";
const char *const AMBER_BLINK_FILE = "/sys/class/leds/amber/blink";
const char *const GREEN_BLINK_FILE = "/sys/class/leds/green/blink";

pthread_mutex_t module_lock;

namespace {

pthread_once_t module_lock_once = PTHREAD_ONCE_INIT;

// Only the first failed open in the life of the process is logged, so a
// board without some LED does not flood the log. Touched under module_lock.
bool open_failure_logged = false;

// The text "%d\n" would give, built from the end of the buffer; returns
// where it starts. This runs on every LED update, and the formatting
// machinery of snprintf costs several times what the rest of a set does.
const char *format_decimal_line(char (&buffer)[20], int value)
{
    char *p = buffer + sizeof buffer;
    *--p = '\n';
    unsigned int magnitude = value < 0 ? 0u - static_cast<unsigned int>(value) : static_cast<unsigned int>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        *--p = '-';  // untested: the callers write brightness 0-255 and flags, never a negative value
    return p;
}

int set_light_backlight(light_device_t *, const light_state_t *state)
{
    if (!state)
        return -EINVAL;
    unsigned int rgb = rgb_of(state->color);
    unsigned int red = (rgb >> 16) & 0xFF, green = (rgb >> 8) & 0xFF, blue = rgb & 0xFF;
    // Luminance weights summing to 256, so white stays 255.
    int brightness = static_cast<int>((77 * red + 150 * green + 29 * blue) >> 8);

    pthread_mutex_lock(&module_lock);
    int result = write_int(LCD_BACKLIGHT_FILE, brightness);
    pthread_mutex_unlock(&module_lock);
    return result;
}

int set_light_buttons(light_device_t *, const light_state_t *state)
{
    if (!state)
        return -EINVAL;
    int on = rgb_of(state->color) != 0 ? 255 : 0;

    pthread_mutex_lock(&module_lock);
    write_int(BUTTON_FILE, on);
    pthread_mutex_unlock(&module_lock);
    return 0;  // the platform has nothing to do about a dark button light
}

int set_light_attention(light_device_t *, const light_state_t *)
{
    return 0;  // this board has no attention light
}

using set_light_fn = int (*)(light_device_t *, const light_state_t *);

struct light_entry {
    const char *name;
    set_light_fn set_light;
};

const light_entry light_table[] = {
    {LIGHT_ID_BACKLIGHT, set_light_backlight},
    {LIGHT_ID_BUTTONS, set_light_buttons},
    {LIGHT_ID_BATTERY, set_light_battery},
    {LIGHT_ID_ATTENTION, set_light_attention},
    {LIGHT_ID_NOTIFICATIONS, set_light_notifications},
};

int close_lights(hw_device_t *device)
{
    free(device);
    return 0;
}

int open_lights(const hw_module_t *module, const char *name, hw_device_t **device)
{
    if (!name || !device)
        return -EINVAL;

    set_light_fn set_light = nullptr;
    for (const light_entry &entry : light_table) {
        if (strcmp(name, entry.name) == 0) {
            set_light = entry.set_light;
            break;
        }
    }
    if (!set_light)
        return -EINVAL;

    pthread_once(&module_lock_once, init_globals);

    auto *dev = static_cast<light_device_t *>(calloc(1, sizeof(light_device_t)));
    if (!dev)
        return -ENOMEM;
    dev->common.tag = HARDWARE_DEVICE_TAG;
    dev->common.version = 0;
    dev->common.module = const_cast<hw_module_t *>(module);
    dev->common.close = close_lights;
    dev->set_light = set_light;

    *device = &dev->common;
    return 0;
}

hw_module_methods_t lights_module_methods = {open_lights};

}  // namespace

// Not const: the record type is the platform's, and a loader may keep its
// bookkeeping (the library handle) in it. The module itself never writes it.
LIGHTS_EXPORT hw_module_t HAL_MODULE_INFO_SYM;
hw_module_t HAL_MODULE_INFO_SYM = {
    .tag = HARDWARE_MODULE_TAG,
    .version_major = 2,
    .version_minor = 0,
    .id = "lights",
    .name = "7x27 lights module",
    .author = "Phone system parts maintainers",
    .methods = &lights_module_methods,
    .dso = nullptr,
    .reserved = {},
};

void init_globals(void) { pthread_mutex_init(&module_lock, nullptr); }

int write_int(const char *path, int value)
{
    // Write-only: the module never reads an attribute, and the kernel
    // refuses a read-write open of one that a driver offers for writing
    // only (a store method and no show method), even to root. Close-on-exec:
    // another thread of the lights service may start a program meanwhile.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        // Kept before logging: the log call may leave errno changed.
        int error = errno;
        if (!open_failure_logged) {
            __android_log_print(lights_log_error, lights_log_tag, "write_int failed to open %s\n", path);
            open_failure_logged = true;
        }
        return -error;
    }

    char buffer[20];
    const char *text = format_decimal_line(buffer, value);
    ssize_t written = write(fd, text, static_cast<size_t>(buffer + sizeof buffer - text));
    close(fd);
    // A short write counts as done: the attribute took what it could.
    return written == -1 ? -errno : 0;
}
