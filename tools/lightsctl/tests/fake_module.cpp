// A module that a loader must turn away: built once with a wrong tag, once
// with a wrong id and once without the descriptor symbol.
#include <hardware/hardware.h>

#ifndef FAKE_SYMBOL
#define FAKE_SYMBOL HMI
#endif

extern "C" __attribute__((visibility("default"))) hw_module_t FAKE_SYMBOL;
hw_module_t FAKE_SYMBOL = {
    .tag = FAKE_TAG,
    .version_major = 1,
    .version_minor = 0,
    .id = FAKE_ID,
    .name = "not a lights module",
    .author = "lightsctl tests",
    .methods = nullptr,
    .dso = nullptr,
    .reserved = {},
};
