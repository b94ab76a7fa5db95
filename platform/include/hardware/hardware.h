/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Hardware-module records of the platform's binary interface: the module
 * descriptor a loader finds under HAL_MODULE_INFO_SYM, its method table and
 * the header every opened device starts with. Usable from C and C++.
 */
#ifndef PLATFORM_HARDWARE_HARDWARE_H
#define PLATFORM_HARDWARE_HARDWARE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 'HWMT' and 'HWDT': what a loader checks before trusting a record. */
#define HARDWARE_MODULE_TAG 0x48574D54
#define HARDWARE_DEVICE_TAG 0x48574454

/* The exported name of every module's descriptor. */
#define HAL_MODULE_INFO_SYM HMI

struct hw_module_t;
struct hw_module_methods_t;
struct hw_device_t;

typedef struct hw_module_t {
    uint32_t tag;
    uint16_t version_major;
    uint16_t version_minor;
    const char *id;
    const char *name;
    const char *author;
    struct hw_module_methods_t *methods;
    void *dso;
    /* Room for later fields without changing the record's size. */
    uintptr_t reserved[25];
} hw_module_t;

typedef struct hw_module_methods_t {
    int (*open)(const struct hw_module_t *module, const char *id, struct hw_device_t **device);
} hw_module_methods_t;

typedef struct hw_device_t {
    uint32_t tag;
    uint32_t version;
    struct hw_module_t *module;
    uintptr_t reserved[12];
    int (*close)(struct hw_device_t *device);
} hw_device_t;

#ifdef __cplusplus
}
#endif

/* The sizes modules and loaders of the 32-bit targets agree on. */
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
#ifdef __cplusplus
static_assert(sizeof(hw_module_t) == 128, "hw_module_t must be 128 bytes");
static_assert(sizeof(hw_device_t) == 64, "hw_device_t must be 64 bytes");
#else
_Static_assert(sizeof(hw_module_t) == 128, "hw_module_t must be 128 bytes");
_Static_assert(sizeof(hw_device_t) == 64, "hw_device_t must be 64 bytes");
#endif
#endif

#endif
