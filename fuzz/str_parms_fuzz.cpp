// SPDX-License-Identifier: Apache-2.0
// Fuzzes parameter sets through the public C interface and checks what must
// hold for every input, beyond the absence of crashes:
// - a parse gives the set that the strtok_r-based reading of the text gives
//   (a model built here), with the bare-key warning exactly when the text has
//   no "=", and no other line;
// - every set prints its model's text when that fits in 255 characters, and
//   gives null with one error line otherwise;
// - print and parse again gives back exactly the round-trippable sets;
// - the typed calls (add, get, has, delete) agree with the model, including
//   buffer sizes, absent keys, and integers clamped beyond 32 bits.
//
// Input: parameter text, then optionally NUL, a key, NUL, a value, NUL and
// four bytes that give a number.
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "log/log.h"
#include "osal/str_parms.h"
#include "platform_log.h"

namespace {

using Model = std::map<std::string, std::string>;

// Lines logged since the last Reset, by level.
struct LineCounts {
    int debug = 0;
    int warning = 0;
    int error = 0;
    int other = 0;
};
LineCounts gLines;

void CountLine(void *, const PlatformLogRecord *record)
{
    switch (record->level) {
        case osal::internal::kLogDebug: gLines.debug++; break;
        case osal::internal::kLogWarn: gLines.warning++; break;
        case osal::internal::kLogError: gLines.error++; break;
        default: gLines.other++; break;
    }
}

void ResetLines()
{
    gLines = LineCounts{};
}

// The reading of parameter text as documented: no "=" makes the whole text
// one key; otherwise strtok_r(";") segments, leading "=" skipped, the key up
// to the next "=", the value after it, later keys winning.
Model ReferenceParse(const std::string &text, bool *bareKey)
{
    Model model;
    *bareKey = text.find('=') == std::string::npos;
    if (*bareKey) {
        model[text] = "";
        return model;
    }
    char *copy = strdup(text.c_str());
    FUZZ_CHECK(copy != nullptr);
    char *save = nullptr;
    for (char *seg = strtok_r(copy, ";", &save); seg != nullptr; seg = strtok_r(nullptr, ";", &save)) {
        while (*seg == '=') {
            ++seg;
        }
        if (*seg == '\0') {
            continue;  // nothing but "="
        }
        char *eq = std::strchr(seg, '=');
        if (eq != nullptr) {
            *eq = '\0';
            model[seg] = eq + 1;
        } else {
            model[seg] = "";
        }
    }
    std::free(copy);
    return model;
}

std::string ReferencePrint(const Model &model)
{
    std::string text;
    bool first = true;
    for (const auto &[key, value] : model) {
        text += (first ? "" : ";") + key + "=" + value;
        first = false;
    }
    return text;
}

bool RoundTrippable(const Model &model)
{
    if (model.empty() || ReferencePrint(model).size() > 255) {
        return false;
    }
    for (const auto &[key, value] : model) {
        if (key.empty() || key.find_first_of("=;") != std::string::npos ||
            value.find(';') != std::string::npos) {
            return false;
        }
    }
    return true;
}

// atoi's reading, saturated at the int range.
int ReferenceInt(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    long long magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > 1LL << 32) {
            magnitude = 1LL << 32;  // beyond either end already
        }
    }
    const long long value = negative ? -magnitude : magnitude;
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : static_cast<int>(value);
}

// Whether the set holds exactly the model: as many entries (one dump line
// each) and every key with its value.
bool SameAs(const StrParms *parms, const Model &model)
{
    ResetLines();
    StrParmsDump(parms);
    if (gLines.debug != static_cast<int>(model.size()) || gLines.error != 0) {
        return false;
    }
    for (const auto &[key, value] : model) {
        std::vector<char> out(value.size() + 1, 'x');
        if (StrParmsGetStr(parms, key.c_str(), out.data(), static_cast<int>(out.size())) != 0 ||
            value != out.data()) {
            return false;
        }
    }
    return true;
}

// The set holds the model, and prints as it must.
void CheckSet(const StrParms *parms, const Model &model)
{
    FUZZ_CHECK(SameAs(parms, model));
    for (const auto &[key, value] : model) {
        FUZZ_CHECK(StrParmsHasKey(parms, key.c_str()) == 1);
        if (!value.empty()) {
            // One byte short: refused, the buffer left empty.
            std::vector<char> out(value.size(), 'x');
            ResetLines();
            FUZZ_CHECK(StrParmsGetStr(parms, key.c_str(), out.data(), static_cast<int>(out.size())) == -22);
            FUZZ_CHECK(out[0] == '\0' && gLines.error == 1);
        }
    }
    const std::string want = ReferencePrint(model);
    ResetLines();
    char *text = StrParmsToStr(parms);
    if (want.size() <= 255) {
        FUZZ_CHECK(text != nullptr);
        FUZZ_CHECK(std::strlen(text) <= 255 && want == text);
        FUZZ_CHECK(gLines.error == 0);
    } else {
        FUZZ_CHECK(text == nullptr);
        FUZZ_CHECK(gLines.error == 1);
    }
    std::free(text);
}

StrParms *ParseChecked(const std::string &text, Model *model)
{
    bool bareKey = false;
    *model = ReferenceParse(text, &bareKey);
    ResetLines();
    StrParms *parms = StrParmsCreateStr(text.c_str());
    FUZZ_CHECK(parms != nullptr);
    FUZZ_CHECK(gLines.warning == (bareKey ? 1 : 0) && gLines.error == 0 && gLines.debug == 0);
    CheckSet(parms, *model);
    return parms;
}

void CheckTypedCalls(StrParms *parms, Model &model, const std::string &key, const std::string &value,
                     uint32_t number)
{
    const auto found = model.find(key);
    const bool present = found != model.end();
    FUZZ_CHECK(StrParmsHasKey(parms, key.c_str()) == (present ? 1 : 0));

    // A buffer of exactly `len` bytes (AddressSanitizer sees any overrun).
    const int len = static_cast<int>(number % 300) - 2;
    std::vector<char> out(len > 0 ? len : 1, 'x');
    ResetLines();
    const int got = StrParmsGetStr(parms, key.c_str(), out.data(), len);
    if (!present) {
        FUZZ_CHECK(got == -2 && out[0] == 'x');
    } else if (len <= 0) {
        FUZZ_CHECK(got == -22 && out[0] == 'x');
    } else if (found->second.size() >= static_cast<size_t>(len)) {
        FUZZ_CHECK(got == -22 && out[0] == '\0');
    } else {
        FUZZ_CHECK(got == 0 && found->second == out.data());
    }
    FUZZ_CHECK(gLines.error == (got == 0 ? 0 : 1));

    int i = 12345;
    float f = 12345.0f;
    const bool readable = present && found->second.size() < 256;
    FUZZ_CHECK(StrParmsGetInt(parms, key.c_str(), &i) == (readable ? 0 : -22));
    FUZZ_CHECK(StrParmsGetFloat(parms, key.c_str(), &f) == (readable ? 0 : -22));
    if (readable) {
        FUZZ_CHECK(i == ReferenceInt(found->second));
        const float want = static_cast<float>(std::strtod(found->second.c_str(), nullptr));
        FUZZ_CHECK(std::memcmp(&f, &want, sizeof(f)) == 0 || (std::isnan(f) && std::isnan(want)));
    } else {
        FUZZ_CHECK(i == 12345 && f == 12345.0f);
    }

    // Numbers go in as decimal text and read back.
    const auto n = static_cast<int32_t>(number);
    FUZZ_CHECK(StrParmsAddInt(parms, key.c_str(), n) == 0);
    model[key] = std::to_string(n);
    FUZZ_CHECK(StrParmsGetInt(parms, key.c_str(), &i) == 0 && i == n);

    float x = 0;
    std::memcpy(&x, &number, sizeof(x));
    FUZZ_CHECK(StrParmsAddFloat(parms, key.c_str(), x) == 0);
    char printed[512];
    std::snprintf(printed, sizeof(printed), "%.6f", static_cast<double>(x));
    model[key] = printed;
    FUZZ_CHECK(StrParmsGetFloat(parms, key.c_str(), &f) == 0);
    if (std::isfinite(x)) {
        FUZZ_CHECK(std::fabs(static_cast<double>(f) - static_cast<double>(x)) <=
                   1e-6 + std::fabs(static_cast<double>(x)) * 1e-6);
    }
    CheckSet(parms, model);

    FUZZ_CHECK(StrParmsAddStr(parms, key.c_str(), value.c_str()) == 0);
    model[key] = value;
    CheckSet(parms, model);

    StrParmsDel(parms, key.c_str());
    model.erase(key);
    FUZZ_CHECK(StrParmsHasKey(parms, key.c_str()) == 0);
    CheckSet(parms, model);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    PlatformLogSetSink(&CountLine, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Up to three NUL-terminated fields, then the number's bytes.
    std::vector<std::string> fields;
    if (size == 0) {
        fields.emplace_back();
    }
    size_t at = 0;
    while (size != 0 && fields.size() < 3 && at <= size) {
        const auto *end = static_cast<const uint8_t *>(std::memchr(data + at, 0, size - at));
        const size_t len = end != nullptr ? static_cast<size_t>(end - (data + at)) : size - at;
        fields.emplace_back(reinterpret_cast<const char *>(data + at), len);
        at += len + 1;
        if (end == nullptr) {
            break;
        }
    }
    uint32_t number = 0;
    if (at < size) {
        std::memcpy(&number, data + at, size - at < sizeof(number) ? size - at : sizeof(number));
    }

    Model model;
    StrParms *parms = ParseChecked(fields[0], &model);

    // Print and parse again: unchanged exactly for the round-trippable sets.
    const std::string printed = ReferencePrint(model);
    if (printed.size() <= 255) {
        Model again;
        StrParms *reparsed = ParseChecked(printed, &again);
        FUZZ_CHECK(SameAs(reparsed, model) == RoundTrippable(model));
        FUZZ_CHECK((again == model) == RoundTrippable(model));
        StrParmsDestroy(reparsed);
    }

    if (fields.size() > 1) {
        const std::string &value = fields.size() > 2 ? fields[2] : fields[1];
        CheckTypedCalls(parms, model, fields[1], value, number);
    } else if (!model.empty()) {
        const std::string key = model.begin()->first;  // a copy: the model drops it
        CheckTypedCalls(parms, model, key, "v", number);
    }
    StrParmsDestroy(parms);
    return 0;
}
