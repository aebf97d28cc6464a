#include <cstdio>

#include "demo.h"

void DemoBacktrace()
{
    std::printf("  (not built yet)\n");
}
