#include <cstdio>

#include "demo.h"

void DemoStrParms()
{
    std::printf("  (not built yet)\n");
}
