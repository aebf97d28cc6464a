#include <cstdio>

#include "demo.h"

void DemoMsgQueue()
{
    std::printf("  (not built yet)\n");
}
