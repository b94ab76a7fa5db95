/* SPDX-License-Identifier: Apache-2.0 */
/* The program's calloc, which the module resolves before the C library's:
 * it fails while failing is set, else hands over. */
#include <stdatomic.h>
#include <stddef.h>

#if defined(__SANITIZE_ADDRESS__)
#define HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HAS_ASAN 1
#endif
#endif

#ifdef HAS_ASAN
/* Under AddressSanitizer every block must come from its allocator, which
 * frees them. */
extern void *__interceptor_calloc(size_t count, size_t size);
#define real_calloc __interceptor_calloc
#else
extern void *__libc_calloc(size_t count, size_t size);
#define real_calloc __libc_calloc
#endif

static atomic_bool failing;

void fail_calloc(int on) { atomic_store(&failing, on != 0); }

void *calloc(size_t count, size_t size)
{
    if (atomic_load_explicit(&failing, memory_order_relaxed))
        return NULL;
    return real_calloc(count, size);
}
