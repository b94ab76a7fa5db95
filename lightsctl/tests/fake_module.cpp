// SPDX-License-Identifier: Apache-2.0
// A module that a loader must turn away: built once with a wrong tag, once
// with a wrong id and once without the descriptor symbol. Built with
// FAKE_OPEN naming the real module's file, a module that loads but refuses
// to open "attention"; every other light it opens is the real module's, so
// a light set before every light was opened shows in the LED tree.
#include <hardware/lights.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstring>

#ifndef FAKE_SYMBOL
#define FAKE_SYMBOL HMI
#endif

#ifdef FAKE_OPEN
namespace {

int open_light(const hw_module_t *, const char *name, hw_device_t **device)
{
    if (strcmp(name, LIGHT_ID_ATTENTION) == 0)
        return -EINVAL;
    void *real = dlopen(FAKE_OPEN, RTLD_NOW);
    auto *module = real ? static_cast<hw_module_t *>(dlsym(real, "HMI")) : nullptr;
    return module ? module->methods->open(module, name, device) : -ENOENT;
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
