/* Stand-in for the platform's unwinder library, libunwind.z.so. */
#include <stddef.h>

__attribute__((visibility("default"))) int unw_backtrace(void **buffer, int size);

/* Fills `buffer` with up to `size` return addresses of the calling thread's
 * stack, innermost first, and returns how many it stored. */
int unw_backtrace(void **buffer, int size)
{
    (void)buffer;
    (void)size;
    return 0;
}
