#include <cstdio>

#include "demo.h"

void DemoClock()
{
    std::printf("  (not built yet)\n");
}
