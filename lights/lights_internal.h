/* SPDX-License-Identifier: Apache-2.0 */
// Shared between the two units of the lights module: the attribute paths,
// the saved indicator states, the module lock and the attribute writer.
#ifndef LIGHTS_LIGHTS_INTERNAL_H
#define LIGHTS_LIGHTS_INTERNAL_H

#include <hardware/lights.h>

#include <pthread.h>

#define LIGHTS_EXPORT extern "C" __attribute__((visibility("default")))

// Priority and tag of every line the module logs.
inline constexpr int lights_log_error = 6;
inline constexpr const char lights_log_tag[] = "lights";

// A colour without its alpha byte: every test on a colour ignores alpha.
constexpr unsigned int rgb_of(unsigned int color) { return color & 0x00FFFFFFu; }

// The LED-class attributes the module writes, exported for whoever needs to
// know where the board's LEDs are.
LIGHTS_EXPORT const char *const LCD_BACKLIGHT_FILE;
LIGHTS_EXPORT const char *const BUTTON_FILE;
LIGHTS_EXPORT const char *const AMBER_LED_FILE;
LIGHTS_EXPORT const char *const GREEN_LED_FILE;
LIGHTS_EXPORT const char *const AMBER_BLINK_FILE;
LIGHTS_EXPORT const char *const GREEN_BLINK_FILE;

LIGHTS_EXPORT void init_globals(void);

// Taken around every sequence of attribute writes; initialised once, by the
// first open that passes its argument checks, before the device is
// allocated (so also by one that then fails for want of memory).
extern pthread_mutex_t module_lock;

// The last state the platform gave each of the two lights that share the
// indicator; written only under module_lock.
extern light_state_t battery_state;
extern light_state_t notification_state;

// Writes value as "%d\n" to the attribute at path: 0, or the negated errno.
int write_int(const char *path, int value);

int set_light_battery(light_device_t *dev, const light_state_t *state);
int set_light_notifications(light_device_t *dev, const light_state_t *state);

#endif
