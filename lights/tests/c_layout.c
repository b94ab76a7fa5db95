/* SPDX-License-Identifier: Apache-2.0 */
/* The platform headers as a C program sees them. */
#include <hardware/lights.h>
#include <log/log.h>

#include <stddef.h>

const size_t c_record_layout[] = {
    sizeof(hw_module_t),
    offsetof(hw_module_t, methods),
    offsetof(hw_module_t, reserved),
    sizeof(hw_device_t),
    offsetof(hw_device_t, close),
    sizeof(light_device_t),
    offsetof(light_device_t, set_light),
    sizeof(light_state_t),
};
