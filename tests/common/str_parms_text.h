// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TESTS_STR_PARMS_TEXT_H
#define OSAL_TESTS_STR_PARMS_TEXT_H

#include <cstdlib>
#include <string>

#include "osal/str_parms.h"

namespace osaltest {

// The printed text of a set (StrParmsToStr), "(null)" when it does not print;
// `printed`, where given, tells the two apart (a set may hold "(null)").
inline std::string Printed(const StrParms *parms, bool *printed = nullptr)
{
    char *text = StrParmsToStr(parms);
    if (printed != nullptr) {
        *printed = text != nullptr;
    }
    std::string result = text != nullptr ? text : "(null)";
    std::free(text);
    return result;
}

}  // namespace osaltest

#endif  // OSAL_TESTS_STR_PARMS_TEXT_H
