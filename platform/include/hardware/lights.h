/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The lights interface of the platform: the light names a lights module
 * opens, the device it returns and the state it is handed. Usable from C
 * and C++.
 */
#ifndef PLATFORM_HARDWARE_LIGHTS_H
#define PLATFORM_HARDWARE_LIGHTS_H

#include <hardware/hardware.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIGHT_ID_BACKLIGHT "backlight"
#define LIGHT_ID_BUTTONS "buttons"
#define LIGHT_ID_BATTERY "battery"
#define LIGHT_ID_NOTIFICATIONS "notifications"
#define LIGHT_ID_ATTENTION "attention"

#define LIGHT_FLASH_NONE 0
#define LIGHT_FLASH_TIMED 1
#define LIGHT_FLASH_HARDWARE 2

typedef struct light_state_t {
    unsigned int color; /* ARGB, alpha in bits 24 to 31 */
    int flashMode;
    int flashOnMS;
    int flashOffMS;
    int brightnessMode;
} light_state_t;

typedef struct light_device_t {
    struct hw_device_t common;
    int (*set_light)(struct light_device_t *dev, const struct light_state_t *state);
} light_device_t;

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(light_state_t) == 20, "light_state_t must be 20 bytes");
#else
_Static_assert(sizeof(light_state_t) == 20, "light_state_t must be 20 bytes");
#endif

#endif
