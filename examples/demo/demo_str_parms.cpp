// SPDX-License-Identifier: Apache-2.0
#include <cstdio>
#include <cstdlib>

#include "demo.h"
#include "osal/str_parms.h"

void DemoStrParms()
{
    const char *text = "rate=48000;channels=2;gain=0.75;mode=stereo";
    StrParms *parms = StrParmsCreateStr(text);
    if (parms == nullptr) {
        std::printf("  could not parse \"%s\"\n", text);
        return;
    }
    int rate = 0;
    int channels = 0;
    float gain = 0.0f;
    char mode[16] = "";
    // Each getter returns 0 on success, and the first failure ends the chain, so the line is
    // printed only when all four values were read.
    if (StrParmsGetInt(parms, "rate", &rate) == 0 && StrParmsGetInt(parms, "channels", &channels) == 0 &&
        StrParmsGetFloat(parms, "gain", &gain) == 0 &&
        StrParmsGetStr(parms, "mode", mode, sizeof(mode)) == 0) {
        std::printf("  parsed \"%s\": rate %d, channels %d, gain %.2f, mode %s\n", text, rate, channels,
                    static_cast<double>(gain), mode);
    }
    // Numbers are stored as text; the set prints in byte order of its keys.
    StrParmsAddInt(parms, "channels", channels * 3);
    // Adding under a key already present replaces its value: gain goes from 0.75 to 0.375, as
    // channels went from 2 to 6.
    StrParmsAddFloat(parms, "gain", gain / 2);
    StrParmsDel(parms, "mode");
    std::printf("  has \"mode\" after deleting it: %d\n", StrParmsHasKey(parms, "mode"));
    char *printed = StrParmsToStr(parms);
    if (printed != nullptr) {
        std::printf("  printed back: \"%s\"\n", printed);
        // The printed text is a separate allocation that the caller frees; StrParmsDestroy below
        // releases only the set.
        std::free(printed);
    }
    std::printf("  StrParmsDump logs one D line per entry, the first:\n"
                "  expect the library's D line \"key: channels  value: 6\"\n");
    // With mode deleted, the keys left are channels, gain and rate in byte order, which is why
    // channels is the first line.
    StrParmsDump(parms);
    StrParmsDestroy(parms);
}
