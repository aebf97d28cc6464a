#include <cstdio>

#include "demo.h"

void DemoMemfd()
{
    std::printf("  (not built yet)\n");
}
