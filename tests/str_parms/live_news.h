// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_STR_PARMS_LIVE_NEWS_H
#define OSAL_TESTS_STR_PARMS_LIVE_NEWS_H

namespace osaltest {
// Blocks from operator new not yet given back, in programs built with
// OSAL_STR_PARMS_TEST_COUNT_NEW (where allocation faults work); 0 elsewhere.
long LiveNews();
}  // namespace osaltest

#endif  // OSAL_TESTS_STR_PARMS_LIVE_NEWS_H
