// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_EXAMPLES_DEMO_H
#define OSAL_EXAMPLES_DEMO_H

// One short tour per subsystem; main() runs them in order.
void DemoThread();
void DemoMsgQueue();
void DemoMsgQueueObserve();
void DemoStrParms();
void DemoMemfd();
void DemoClock();
void DemoBacktrace();
// The backtrace section's own frames (exported, so that they have names).
void DemoSomeWorker();
void DemoCaptureBothWays();
void DemoUevent();

#endif  // OSAL_EXAMPLES_DEMO_H
