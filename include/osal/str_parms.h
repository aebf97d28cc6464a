#ifndef OSAL_STR_PARMS_H
#define OSAL_STR_PARMS_H

#include "osal/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A parameter set: keys and values as text, printed as "k1=v1;k2=v2" in byte
 * order of keys. Opaque; owned by the caller, released with StrParmsDestroy. */
struct StrParms;

OSAL_EXPORT struct StrParms *StrParmsCreate(void);
OSAL_EXPORT struct StrParms *StrParmsCreateStr(const char *str);
/* A 256-byte malloc buffer holding the text, or NULL; the caller frees it. */
OSAL_EXPORT char *StrParmsToStr(const struct StrParms *parms);
OSAL_EXPORT void StrParmsDump(const struct StrParms *parms);
OSAL_EXPORT void StrParmsDestroy(struct StrParms *parms);
OSAL_EXPORT int StrParmsAddStr(struct StrParms *parms, const char *key, const char *value);
OSAL_EXPORT int StrParmsAddInt(struct StrParms *parms, const char *key, int value);
OSAL_EXPORT int StrParmsAddFloat(struct StrParms *parms, const char *key, float value);
OSAL_EXPORT int StrParmsGetStr(const struct StrParms *parms, const char *key, char *out, int len);
OSAL_EXPORT int StrParmsGetInt(const struct StrParms *parms, const char *key, int *out);
OSAL_EXPORT int StrParmsGetFloat(const struct StrParms *parms, const char *key, float *out);
OSAL_EXPORT void StrParmsDel(struct StrParms *parms, const char *key);
OSAL_EXPORT int StrParmsHasKey(const struct StrParms *parms, const char *key);

#ifdef __cplusplus
}
#endif

#endif /* OSAL_STR_PARMS_H */
