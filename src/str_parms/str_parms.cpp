// SPDX-License-Identifier: Apache-2.0
// Parameter sets: an ordered map of text keys to text values, parsed from and
// printed to "k1=v1;k2=v2", with typed access. Nothing is locked and nothing is
// shared between sets. Every line is logged without a tag.
//
// The map's strings and nodes come from operator new, which reports a lack of
// memory by throwing std::bad_alloc; the functions that store entries catch it
// here, so that no exception leaves the C interface and a failed call leaves
// the set as it was.
#include "osal/str_parms.h"

#include <cstdlib>
#include <new>
#include <string_view>

#include "log/log.h"
#include "securec.h"
#include "str_parms/str_parms_internal.h"

using osal::internal::kStrParmsBufSize;
using osal::internal::StrParmsMap;

struct StrParms {
    StrParmsMap mMap;  // the entries, in key order; the set's only member
};

namespace {

constexpr int kInvalid = -22;  // -EINVAL
constexpr int kNotFound = -2;  // -ENOENT

// Fills an empty map from parameter text; false when memory ran out (the map
// then holds what was stored so far).
bool FillFromText(StrParmsMap &map, std::string_view text, bool bareKey)
{
    try {
        if (bareKey) {
            osal::internal::StoreEntry(map, text, std::string_view());
        } else {
            osal::internal::ForEachPair(text, [&map](std::string_view key, std::string_view value) {
                osal::internal::StoreEntry(map, key, value);
            });
        }
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Sets one entry; false when memory ran out, and then the map is unchanged.
bool StoreOne(StrParmsMap &map, std::string_view key, std::string_view value)
{
    try {
        osal::internal::StoreEntry(map, key, value);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

}  // namespace

// Definitions of the C-linkage functions declared in osal/str_parms.h.

StrParms *StrParmsCreate(void)
{
    auto *parms = new (std::nothrow) StrParms;
    if (parms == nullptr) {
        OSAL_LOGE(nullptr, "StrParms memory allocation failure");
        return nullptr;
    }
    return parms;
}

StrParms *StrParmsCreateStr(const char *str)
{
    if (str == nullptr) {
        OSAL_LOGE(nullptr, "%s: Invalid input parameter.", "StrParmsCreateStr");
        return nullptr;
    }
    StrParms *parms = StrParmsCreate();
    if (parms == nullptr) {
        OSAL_LOGE(nullptr, "%s: str_parms is null", "StrParmsCreateStr");
        return nullptr;
    }
    // The caller's text is only read: segments are located in place, so no
    // working copy is needed.
    const std::string_view text(str);
    const bool bareKey = text.find('=') == std::string_view::npos;
    if (!FillFromText(parms->mMap, text, bareKey)) {
        delete parms;
        OSAL_LOGE(nullptr, "%s: out of memory", "StrParmsCreateStr");
        return nullptr;
    }
    if (bareKey) {
        OSAL_LOGW(nullptr, "%s: The parameter does not contain value. ", "StrParmsCreateStr");
    }
    return parms;
}

char *StrParmsToStr(const StrParms *parms)
{
    if (parms == nullptr) {
        OSAL_LOGE(nullptr, "%s: strParms is null", "StrParmsToStr");
        return nullptr;
    }
    auto *buffer = static_cast<char *>(std::malloc(kStrParmsBufSize));
    if (buffer == nullptr) {
        OSAL_LOGE(nullptr, "%s: malloc failed", "StrParmsToStr");
        return nullptr;
    }
    // Composed on the stack; a text too long for the buffer stays too long
    // there, so strcpy_s refuses it and the text is never returned cut short.
    char text[kStrParmsBufSize + 1];
    (void)osal::internal::PrintText(parms->mMap, text);  // the copy below judges the length
    if (strcpy_s(buffer, kStrParmsBufSize, text) != EOK) {
        OSAL_LOGE(nullptr, "%s: strcpy_s failed \n", "StrParmsToStr");
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

void StrParmsDump(const StrParms *parms)
{
    if (parms == nullptr) {
        OSAL_LOGE(nullptr, "%s: strParms is null", "StrParmsDump");
        return;
    }
    for (const auto &entry : parms->mMap) {
        OSAL_LOGD(nullptr, "key: %s  value: %s \n", entry.first.c_str(), entry.second.c_str());
    }
}

void StrParmsDestroy(StrParms *parms)
{
    if (parms == nullptr) {
        OSAL_LOGE(nullptr, "%s: strParms is null", "StrParmsDestroy");
        return;
    }
    delete parms;
}

int StrParmsAddStr(StrParms *parms, const char *key, const char *value)
{
    if (parms == nullptr || key == nullptr || value == nullptr) {
        OSAL_LOGE(nullptr, "%s: Invalid input parameter.", "StrParmsAddStr");
        return kInvalid;
    }
    if (!StoreOne(parms->mMap, key, value)) {
        OSAL_LOGE(nullptr, "%s: out of memory", "StrParmsAddStr");
        return kInvalid;
    }
    return 0;
}

int StrParmsAddInt(StrParms *parms, const char *key, int value)
{
    if (parms == nullptr || key == nullptr) {
        OSAL_LOGE(nullptr, "%s: Invalid input parameter.", "StrParmsAddInt");
        return kInvalid;
    }
    char text[kStrParmsBufSize] = {0};
    if (snprintf_s(text, sizeof(text), sizeof(text) - 1, "%d", value) < 0) {
        OSAL_LOGE(nullptr, "%s: snprintf_s fail\n", "StrParmsAddInt");
        return kInvalid;
    }
    return StrParmsAddStr(parms, key, text);
}

int StrParmsAddFloat(StrParms *parms, const char *key, float value)
{
    if (parms == nullptr || key == nullptr) {
        OSAL_LOGE(nullptr, "%s: Invalid input parameter.", "StrParmsAddFloat");
        return kInvalid;
    }
    char text[kStrParmsBufSize] = {0};
    if (snprintf_s(text, sizeof(text), sizeof(text) - 1, "%.6f", static_cast<double>(value)) < 0) {
        OSAL_LOGE(nullptr, "%s: snprintf_s fail\n", "StrParmsAddFloat");
        return kInvalid;
    }
    return StrParmsAddStr(parms, key, text);
}

int StrParmsGetStr(const StrParms *parms, const char *key, char *out, int len)
{
    if (parms == nullptr || key == nullptr || out == nullptr) {
        OSAL_LOGE(nullptr, "%s: Invalid input parameter.", "StrParmsGetStr");
        return kInvalid;
    }
    const auto it = parms->mMap.find(std::string_view(key));
    if (it == parms->mMap.end()) {
        OSAL_LOGE(nullptr, "%s: key not find ! \n", "StrParmsGetStr");
        return kNotFound;
    }
    // A negative size widens to a huge one, which strcpy_s refuses unwritten.
    if (strcpy_s(out, static_cast<size_t>(static_cast<long>(len)), it->second.c_str()) != EOK) {
        OSAL_LOGE(nullptr, "strcpy_s fail %s", "StrParmsGetStr");
        return kInvalid;
    }
    return 0;
}

int StrParmsGetInt(const StrParms *parms, const char *key, int *out)
{
    if (parms == nullptr || key == nullptr || out == nullptr) {
        OSAL_LOGE(nullptr, "%s: StrParmsGetInt Invalid input parameter.", "StrParmsGetInt");
        return kInvalid;
    }
    char text[kStrParmsBufSize] = {0};
    if (StrParmsGetStr(parms, key, text, static_cast<int>(sizeof(text))) < 0) {
        return kInvalid;  // StrParmsGetStr has logged why
    }
    *out = osal::internal::ReadInt(text);
    return 0;
}

int StrParmsGetFloat(const StrParms *parms, const char *key, float *out)
{
    if (parms == nullptr || key == nullptr || out == nullptr) {
        OSAL_LOGE(nullptr, "%s: StrParmsGetFloat Invalid input parameter.", "StrParmsGetFloat");
        return kInvalid;
    }
    char text[kStrParmsBufSize] = {0};
    if (StrParmsGetStr(parms, key, text, static_cast<int>(sizeof(text))) < 0) {
        return kInvalid;  // StrParmsGetStr has logged why
    }
    *out = osal::internal::ReadFloat(text);
    return 0;
}

void StrParmsDel(StrParms *parms, const char *key)
{
    if (parms == nullptr || key == nullptr) {
        OSAL_LOGE(nullptr, "%s: Invalid input parameter.", "StrParmsDel");
        return;
    }
    const auto it = parms->mMap.find(std::string_view(key));
    if (it != parms->mMap.end()) {
        parms->mMap.erase(it);
    }
}

int StrParmsHasKey(const StrParms *parms, const char *key)
{
    if (parms == nullptr || key == nullptr) {
        OSAL_LOGE(nullptr, "%s: Invalid input parameter.", "StrParmsHasKey");
        return kInvalid;
    }
    return parms->mMap.find(std::string_view(key)) != parms->mMap.end() ? 1 : 0;
}
