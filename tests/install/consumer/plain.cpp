// SPDX-License-Identifier: Apache-2.0
// A client of libosal.so alone (no log-service header or library of its own).
#include <osal/clock.h>
#include <osal/str_parms.h>

#include <cstdio>

int main()
{
    StrParms *parms = StrParmsCreateStr("a=1");
    int a = 0;
    const bool parsed = parms != nullptr && StrParmsGetInt(parms, "a", &a) == 0 && a == 1;
    if (parms != nullptr) {
        StrParmsDestroy(parms);
    }
    const bool clock = osal::GetTimeUs() > 0;
    std::printf("plain client: parsed %s, clock %s\n", parsed ? "yes" : "no", clock ? "yes" : "no");
    return parsed && clock ? 0 : 1;
}
