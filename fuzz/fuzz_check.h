// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_FUZZ_CHECK_H
#define OSAL_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// A property every input must keep: where it does not, the target names the
// check and aborts, which the fuzzer reports with the input that broke it.
#define FUZZ_CHECK(cond)                                                                    \
    do {                                                                                    \
        if (!(cond)) {                                                                      \
            (void)std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                   \
        }                                                                                   \
    } while (0)

#endif  // OSAL_FUZZ_CHECK_H
