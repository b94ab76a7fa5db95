// SPDX-License-Identifier: Apache-2.0
// The indicator LED (amber and green, each with brightness and blink) that
// the battery and notification lights share: what it shows for the two
// saved states.
#include "lights_internal.h"

#include <log/log.h>

#include <cerrno>

light_state_t battery_state;
light_state_t notification_state;

namespace {

enum led_code_value { led_off = 0, led_amber = 1, led_green = 2, led_both = 3 };

// Any blue shows green; otherwise green and red map onto their own LEDs.
constexpr int led_code(unsigned int color)
{
    unsigned int rgb = rgb_of(color);
    if (rgb & 0x0000FFu)
        return led_green;
    return ((rgb & 0x00FF00u) ? led_green : 0) | ((rgb & 0xFF0000u) ? led_amber : 0);
}

static_assert(led_code(0xFF000000u) == led_off && led_code(0x00FF0000u) == led_amber &&
              led_code(0x0000FF00u) == led_green && led_code(0x00FFFF00u) == led_both &&
              led_code(0x00FF00FFu) == led_green);

// Amber blink value for a flashing amber battery; its meaning is the driver's.
constexpr int amber_blink_battery = 4;

void set_led_state(const light_state_t *state)
{
    int code = led_code(state->color);
    switch (state->flashMode) {
    case LIGHT_FLASH_NONE:
        write_int(AMBER_LED_FILE, (code & led_amber) ? 1 : 0);
        write_int(GREEN_LED_FILE, (code & led_green) ? 1 : 0);
        break;
    case LIGHT_FLASH_TIMED:
    case LIGHT_FLASH_HARDWARE:
        // The blink rhythm is the driver's; on and off times are not used.
        switch (code) {
        case led_off:
            write_int(AMBER_BLINK_FILE, 0);
            write_int(GREEN_BLINK_FILE, 0);
            break;
        case led_amber:
            write_int(AMBER_BLINK_FILE, state == &battery_state ? amber_blink_battery : 1);
            write_int(GREEN_LED_FILE, 0);
            break;
        case led_green:
            write_int(GREEN_BLINK_FILE, 1);
            write_int(AMBER_LED_FILE, 0);
            break;
        default:
            write_int(AMBER_BLINK_FILE, 1);
            write_int(GREEN_BLINK_FILE, 1);
            break;
        }
        break;
    default:
        __android_log_print(lights_log_error, lights_log_tag,
                            "set_led_state: unknown mode, colorRGB=0x%08X flashMode=%d\n", rgb_of(state->color),
                            state->flashMode);
        break;
    }
}

// One light dark: the other shows alone. Both lit: a fixed pattern chosen by
// the battery's colour alone.
void set_led_state_dual()
{
    if (rgb_of(battery_state.color) == 0) {
        set_led_state(&notification_state);
    } else if (rgb_of(notification_state.color) == 0) {
        set_led_state(&battery_state);
    } else {
        write_int(AMBER_BLINK_FILE, led_code(battery_state.color) == led_green ? 1 : amber_blink_battery);
        write_int(GREEN_LED_FILE, 1);
    }
}

int set_saved_state(light_state_t *saved, const light_state_t *state)
{
    if (!state)
        return -EINVAL;
    pthread_mutex_lock(&module_lock);
    *saved = *state;
    set_led_state_dual();
    pthread_mutex_unlock(&module_lock);
    return 0;  // write failures are the driver's business, not the platform's
}

}  // namespace

int set_light_battery(light_device_t *, const light_state_t *state) { return set_saved_state(&battery_state, state); }

int set_light_notifications(light_device_t *, const light_state_t *state)
{
    return set_saved_state(&notification_state, state);
}
