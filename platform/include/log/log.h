/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The platform log: one formatted line at a priority, under a tag.
 * Usable from C and C++.
 */
#ifndef PLATFORM_LOG_LOG_H
#define PLATFORM_LOG_LOG_H

#ifdef __cplusplus
extern "C" {
#endif

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the platform's own name
int __android_log_print(int prio, const char *tag, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
