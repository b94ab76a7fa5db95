// SPDX-License-Identifier: Apache-2.0
// A module that a loader must turn away: built once with a wrong tag, once
// with a wrong id and once without the descriptor symbol. Built with
// FAKE_OPEN, a module that loads but refuses to open "attention"; every
// other light it opens sets the LCD backlight, so a light set before every
// light was opened shows.
#include <hardware/lights.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifndef FAKE_SYMBOL
#define FAKE_SYMBOL HMI
#endif

#ifdef FAKE_OPEN
namespace {

int set_backlight(light_device_t *, const light_state_t *)
{
    int fd = open("/sys/class/leds/lcd-backlight/brightness", O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    ssize_t written = write(fd, "1\n", 2);
    close(fd);
    return written == 2 ? 0 : -EIO;
}

int close_device(hw_device_t *device)
{
    free(device);
    return 0;
}

int open_light(const hw_module_t *module, const char *name, hw_device_t **device)
{
    if (strcmp(name, LIGHT_ID_ATTENTION) == 0)
        return -EINVAL;
    auto *light = static_cast<light_device_t *>(calloc(1, sizeof(light_device_t)));
    if (!light)
        return -ENOMEM;
    light->common = {HARDWARE_DEVICE_TAG, 0, const_cast<hw_module_t *>(module), {}, close_device};
    light->set_light = set_backlight;
    *device = &light->common;
    return 0;
}

hw_module_methods_t methods = {open_light};

}  // namespace
#define FAKE_METHODS &methods
#else
#define FAKE_METHODS nullptr
#endif

extern "C" __attribute__((visibility("default"))) hw_module_t FAKE_SYMBOL;
hw_module_t FAKE_SYMBOL = {
    .tag = FAKE_TAG,
    .version_major = 1,
    .version_minor = 0,
    .id = FAKE_ID,
    .name = "not a lights module",
    .author = "lightsctl tests",
    .methods = FAKE_METHODS,
    .dso = nullptr,
    .reserved = {},
};
