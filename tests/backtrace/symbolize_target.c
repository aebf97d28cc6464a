// SPDX-License-Identifier: Apache-2.0
/* The program the symbolize test splits into a stripped binary and its debug
 * file. Its frames lie in static functions, which no symbol table of the
 * stripped binary names. It logs its frames with BacktraceDumpFrames (to
 * standard error, the log's default destination) and prints on standard
 * output, for frames 0 to 2, the function and the line of the call that each
 * frame returns to: "expect <frame> <function> <line>". */
#include <stdio.h>

#include "osal/backtrace.h"

static int gLeafLine;
static int gMiddleLine;
static int gOuterLine;

static __attribute__((noinline)) int Leaf(void)
{
    gLeafLine = __LINE__ + 1;
    int n = BacktraceDumpFrames(8);
    __asm__ volatile("" : "+r"(n));
    return n;
}

static __attribute__((noinline)) int Middle(void)
{
    gMiddleLine = __LINE__ + 1;
    int n = Leaf();
    __asm__ volatile("" : "+r"(n));
    return n;
}

static __attribute__((noinline)) int Outer(void)
{
    gOuterLine = __LINE__ + 1;
    int n = Middle();
    __asm__ volatile("" : "+r"(n));
    return n;
}

int main(void)
{
    if (BacktracePrepare() != 0 || Outer() < 3) {
        return 1;
    }
    printf("expect 0 Leaf %d\nexpect 1 Middle %d\nexpect 2 Outer %d\n", gLeafLine, gMiddleLine,
           gOuterLine);
    return 0;
}
