/* The program's calloc, which the module resolves before the C library's:
 * it fails while failing is set, else hands over. */
#include <stdatomic.h>
#include <stddef.h>

extern void *__libc_calloc(size_t count, size_t size);

static atomic_bool failing;

void fail_calloc(int on)
{
    atomic_store(&failing, on != 0);
}

void *calloc(size_t count, size_t size)
{
    if (atomic_load_explicit(&failing, memory_order_relaxed))
        return NULL;
    return __libc_calloc(count, size);
}
