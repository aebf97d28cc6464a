// SPDX-License-Identifier: Apache-2.0
#include "format_db.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <utility>

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "json_text.h"

namespace osal::logfmt {
namespace {

// Far above any database (a library holds some kilobytes of formats).
constexpr uint64_t kMaxDbSize = uint64_t{64} << 20;

const char *const kLevelNames[] = {"debug", "info", "warning", "error"};  // levels 3..6

int LevelOfName(const std::string &name)
{
    for (int level = 3; level <= 6; level++) {
        if (name == kLevelNames[level - 3]) {
            return level;
        }
    }
    return 0;
}

std::string IdentifierText(uint32_t value)
{
    char text[16];
    (void)std::snprintf(text, sizeof(text), "0x%08x", value);  // always fits
    return text;
}

// One value of a database line's object: a string or a non-negative whole
// number, the kinds the keys read here take; any other JSON value (a literal,
// another number, an array, an object) is kOther, kept for no key.
struct JsonValue {
    enum class Kind { kString, kNumber, kOther } kind = Kind::kOther;
    std::string text;
    uint64_t number = 0;
};

// Arrays and objects nested deeper than this are refused, not followed.
constexpr int kMaxJsonDepth = 64;

// The handler of RapidJSON's reader for the one object on a line: it keeps
// the object's own values (the kinds of JsonValue), refuses a key given
// twice there, nesting deeper than kMaxJsonDepth, and escaped surrogates that
// stand for no byte; everything else of JSON the reader checks.
//
// A byte that is not UTF-8 is written as the escape \udcXX (json_text.h).
// The reader takes a lone surrogate escape as its code point and encodes it
// as three bytes (ED B2 80 .. ED B3 BF for U+DC80 .. U+DCFF), which raw
// input can never hold (the reader refuses them there as not UTF-8): each
// such sequence is turned back into its byte.
class LineHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LineHandler> {
public:
    explicit LineHandler(std::map<std::string, JsonValue> *fields) : mFields(fields) {}

    const std::string &Why() const { return mWhy; }
    const std::string &LastKey() const { return mLastKey; }

    bool StartObject() { return Open(); }
    bool StartArray() { return Open(); }
    bool EndObject(rapidjson::SizeType members)
    {
        if (--mDepth == 0 && members == 0) {
            return Fail("an empty object");
        }
        return true;
    }
    bool EndArray(rapidjson::SizeType)
    {
        mDepth--;
        return true;
    }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        if (!Bytes(std::string_view(text, length), &mLastKey)) {
            return false;
        }
        if (mDepth == 1 && mFields->count(mLastKey) != 0) {
            return Fail("key \"" + mLastKey + "\" twice");
        }
        return true;
    }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        JsonValue value;
        value.kind = JsonValue::Kind::kString;
        return Bytes(std::string_view(text, length), &value.text) && Keep(std::move(value));
    }
    // A non-negative whole number is kNumber (refused when it does not fit
    // 64 bits); a negative, fractional or exponent one is kOther.
    bool RawNumber(const char *text, rapidjson::SizeType length, bool)
    {
        JsonValue value;
        const std::string_view digits(text, length);
        if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
            for (char c : digits) {
                const auto digit = static_cast<uint64_t>(c - '0');
                if (value.number > (UINT64_MAX - digit) / 10) {
                    return Fail("a number too large");
                }
                value.number = value.number * 10 + digit;
            }
            value.kind = JsonValue::Kind::kNumber;
        }
        return Keep(std::move(value));
    }
    bool Default() { return Keep(JsonValue{}); }  // true, false, null

private:
    bool Fail(std::string why)
    {
        mWhy = std::move(why);
        return false;
    }

    bool Open()
    {
        if (mDepth > kMaxJsonDepth) {
            return Fail("arrays or objects nested too deeply");
        }
        (void)Keep(JsonValue{});  // an array or object is kept for no key
        mDepth++;
        return true;
    }

    // A value of the line's object is kept under its key.
    bool Keep(JsonValue value)
    {
        if (mDepth == 1) {
            mFields->emplace(mLastKey, std::move(value));
        }
        return true;
    }

    bool Bytes(std::string_view decoded, std::string *out)
    {
        out->clear();
        out->reserve(decoded.size());
        for (size_t i = 0; i < decoded.size(); i++) {
            const auto c = static_cast<unsigned char>(decoded[i]);
            if (c == 0xED && i + 2 < decoded.size() && (static_cast<unsigned char>(decoded[i + 1]) & 0xE0) == 0xA0) {
                const unsigned cp = 0xD000u | ((static_cast<unsigned char>(decoded[i + 1]) & 0x3Fu) << 6) |
                                    (static_cast<unsigned char>(decoded[i + 2]) & 0x3Fu);
                if (cp < 0xDC80 || cp > 0xDCFF) {
                    return Fail("a lone low surrogate");
                }
                *out += static_cast<char>(cp - 0xDC00);  // a byte that is not UTF-8
                i += 2;
                continue;
            }
            *out += static_cast<char>(c);
        }
        return true;
    }

    std::map<std::string, JsonValue> *mFields;
    int mDepth = 0;
    std::string mLastKey;
    std::string mWhy;
};

// Parses `line` as one JSON object into `fields`; false with "column N:
// reason" in `*error`.
bool ParseObject(std::string_view line, std::map<std::string, JsonValue> *fields, std::string *error)
{
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || line[start] != '{') {
        *error = "column " + std::to_string(start == std::string_view::npos ? line.size() + 1 : start + 1) +
                 ": not a JSON object";
        return false;
    }
    rapidjson::MemoryStream memory(line.data(), line.size());
    rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(memory);
    LineHandler handler(fields);
    rapidjson::Reader reader;
    const rapidjson::ParseResult result =
        reader.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag |
                     rapidjson::kParseIterativeFlag>(in, handler);
    size_t at = result.Offset();
    std::string why;
    if (result) {
        // The reader stops at a NUL as at the end: nothing may follow.
        at = in.Tell();
        if (at == line.size()) {
            return true;
        }
        why = "text after the object";
    } else {
        const char c = at < line.size() ? line[at] : '\0';
        switch (result.Code()) {
            case rapidjson::kParseErrorTermination:
                why = handler.Why();
                break;
            case rapidjson::kParseErrorDocumentRootNotSingular:
                why = "text after the object";
                break;
            case rapidjson::kParseErrorValueInvalid:
                why = c == '-' || (c >= '0' && c <= '9') || (at > 0 && line[at - 1] == '-') ? "a malformed number"
                                                                                          : "a JSON value expected";
                break;
            case rapidjson::kParseErrorNumberMissFraction:
            case rapidjson::kParseErrorNumberMissExponent:
            case rapidjson::kParseErrorNumberTooBig:
                why = "a malformed number";
                break;
            case rapidjson::kParseErrorObjectMissName:
                why = "a string expected";
                break;
            case rapidjson::kParseErrorObjectMissColon:
                why = "':' missing after key \"" + handler.LastKey() + "\"";
                break;
            case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
                // Only a digit can follow a whole number: after a leading zero.
                why = c >= '0' && c <= '9' ? "a number with a leading zero" : "',' or '}' expected";
                break;
            case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
                why = "',' or ']' expected";
                break;
            case rapidjson::kParseErrorStringMissQuotationMark:
                why = "string not closed";
                break;
            case rapidjson::kParseErrorStringInvalidEncoding:
                why = "bytes that are not UTF-8";
                break;
            case rapidjson::kParseErrorStringEscapeInvalid:
                why = static_cast<unsigned char>(c) < 0x20 ? "a control character inside a string"
                      : at + 1 < line.size()                ? std::string("unknown escape '\\") + line[at + 1] + "'"
                                                            : "escape cut off";
                break;
            case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
                why = "bad \\u escape";
                break;
            case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
                why = "a high surrogate without its low half";
                break;
            default:
                why = rapidjson::GetParseError_En(result.Code());
                break;
        }
    }
    *error = "column " + std::to_string(at + 1) + ": " + why;
    return false;
}

bool ParseIdentifierText(const std::string &text, uint32_t *value)
{
    if (text.size() != 10 || text.compare(0, 2, "0x") != 0) {
        return false;
    }
    uint32_t v = 0;
    for (size_t i = 2; i < text.size(); i++) {
        const char c = text[i];
        v <<= 4;
        if (c >= '0' && c <= '9') {
            v |= static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v |= static_cast<uint32_t>(c - 'a' + 10);
        } else {
            return false;
        }
    }
    *value = v;
    return true;
}

const JsonValue *Field(const std::map<std::string, JsonValue> &fields, const char *key,
                       JsonValue::Kind kind, std::string *error)
{
    auto it = fields.find(key);
    if (it == fields.end()) {
        *error = std::string("no \"") + key + "\"";
        return nullptr;
    }
    if (it->second.kind != kind) {
        *error = std::string("\"") + key + "\" is not " +
                 (kind == JsonValue::Kind::kString ? "a string" : "a whole number");
        return nullptr;
    }
    return &it->second;
}

bool ParseHeader(const std::map<std::string, JsonValue> &fields, FormatSource *source, std::string *error)
{
    const JsonValue *version = Field(fields, "osal_log_formats", JsonValue::Kind::kNumber, error);
    if (version == nullptr) {
        *error = "not a format database: " + *error;
        return false;
    }
    if (version->number != kFormatDbVersion) {
        *error = "database version " + std::to_string(version->number) + ", this tool reads " +
                 std::to_string(kFormatDbVersion);
        return false;
    }
    const JsonValue *id = Field(fields, "identifier", JsonValue::Kind::kString, error);
    const JsonValue *size = id != nullptr ? Field(fields, "section_size", JsonValue::Kind::kNumber, error)
                                          : nullptr;
    if (size == nullptr) {
        return false;
    }
    if (!ParseIdentifierText(id->text, &source->identifier)) {
        *error = "\"identifier\" is not 0x and 8 lower-case hexadecimal digits";
        return false;
    }
    source->sectionSize = size->number;
    auto buildId = fields.find("build_id");
    if (buildId != fields.end() && buildId->second.kind == JsonValue::Kind::kString) {
        source->buildId = buildId->second.text;
    }
    auto library = fields.find("library");
    if (library != fields.end() && library->second.kind == JsonValue::Kind::kString) {
        source->library = library->second.text;
    }
    return true;
}

bool ParseFormatLine(const std::map<std::string, JsonValue> &fields, FormatSource *source,
                     std::string *error)
{
    const JsonValue *id = Field(fields, "identifier", JsonValue::Kind::kString, error);
    const JsonValue *offset = id != nullptr ? Field(fields, "offset", JsonValue::Kind::kNumber, error)
                                            : nullptr;
    const JsonValue *format =
        offset != nullptr ? Field(fields, "format", JsonValue::Kind::kString, error) : nullptr;
    if (format == nullptr) {
        return false;
    }
    uint32_t identifier = 0;
    if (!ParseIdentifierText(id->text, &identifier) || identifier != source->identifier) {
        *error = "identifier " + id->text + " differs from the header's " + IdentifierText(source->identifier);
        return false;
    }
    int level = 0;
    auto levelField = fields.find("level");
    if (levelField != fields.end()) {
        level = levelField->second.kind == JsonValue::Kind::kString ? LevelOfName(levelField->second.text) : 0;
        if (level == 0) {
            *error = "\"level\" is not one of \"debug\", \"info\", \"warning\", \"error\"";
            return false;
        }
    }
    if (format->text.empty() || format->text.find('\0') != std::string::npos) {
        *error = "the format at offset " + std::to_string(offset->number) +
                 (format->text.empty() ? " is empty" : " holds a NUL");
        return false;
    }
    if (!source->formats.empty() && offset->number <= source->formats.back().offset +
                                                          source->formats.back().text.size()) {
        *error = "offset " + std::to_string(offset->number) + " is not past the previous format's end";
        return false;
    }
    if (offset->number >= source->sectionSize ||
        source->sectionSize - offset->number < format->text.size() + 1) {
        *error = "the format at offset " + std::to_string(offset->number) +
                 " does not end inside the section (" + std::to_string(source->sectionSize) + " bytes)";
        return false;
    }
    source->formats.push_back(Format{offset->number, format->text, true, level});
    return true;
}

}  // namespace

std::string FormatDbFileName(uint32_t identifier)
{
    return "osal-formats-" + IdentifierText(identifier) + ".jsonl";
}

std::string FormatDbLine(uint32_t identifier, const Format &format)
{
    std::string line = "{\"identifier\":\"" + IdentifierText(identifier) + "\",\"offset\":" +
                       std::to_string(format.offset);
    if (format.level >= 3 && format.level <= 6) {
        line += ",\"level\":\"";
        line += kLevelNames[format.level - 3];
        line += '"';
    }
    line += ",\"format\":" + osal::tools::JsonString(format.text) + "}\n";
    return line;
}

std::string FormatDbText(const FormatSource &source)
{
    std::string text = "{\"osal_log_formats\":" + std::to_string(kFormatDbVersion) + ",\"identifier\":\"" +
                       IdentifierText(source.identifier) + "\",\"build_id\":" +
                       osal::tools::JsonString(source.buildId) +
                       ",\"section_size\":" + std::to_string(source.sectionSize) +
                       ",\"library\":" + osal::tools::JsonString(source.library) + "}\n";
    for (const Format &f : source.formats) {
        text += FormatDbLine(source.identifier, f);
    }
    return text;
}

bool ParseFormatDb(const std::string &text, FormatSource *source, std::string *error)
{
    *source = FormatSource{};
    size_t start = 0;
    size_t lineNumber = 0;
    bool header = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lineNumber++;
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;  // blank lines carry nothing
        }
        std::map<std::string, JsonValue> fields;
        std::string why;
        const bool ok = ParseObject(line, &fields, &why) &&
                        (header ? ParseFormatLine(fields, source, &why) : ParseHeader(fields, source, &why));
        if (!ok) {
            *error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        }
        header = true;
    }
    if (!header) {
        *error = "empty: not a format database";
        return false;
    }
    return true;
}

bool LoadFormatDb(const std::string &path, FormatSource *source, std::string *error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxDbSize) {
        *error = "too large for a format database (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read";
        return false;
    }
    if (!ParseFormatDb(text, source, error)) {
        return false;
    }
    source->origin = path;
    return true;
}

namespace {

// The names in the folder `dir` that `keep` takes, sorted; false with the
// reason when the folder cannot be opened.
template <typename Keep>
bool SortedFolderNames(const std::string &dir, Keep keep, std::vector<std::string> *names, std::string *error)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        *error = dir + ": cannot open the folder: " + std::strerror(errno);
        return false;
    }
    while (const dirent *entry = readdir(d)) {  // NOLINT(concurrency-mt-unsafe): one thread
        std::string name = entry->d_name;
        if (keep(name)) {
            names->push_back(std::move(name));
        }
    }
    (void)closedir(d);  // read-only: nothing is lost
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace

bool LoadFormatDbFolder(const std::string &dir, std::vector<FormatSource> *sources, std::string *error)
{
    std::vector<std::string> names;
    const auto isDatabase = [](const std::string &name) {
        return name.size() > 6 && name.compare(name.size() - 6, 6, ".jsonl") == 0;
    };
    if (!SortedFolderNames(dir, isDatabase, &names, error)) {
        return false;
    }
    for (const std::string &name : names) {
        std::string path = dir;
        if (!path.empty() && path.back() != '/') {
            path += '/';
        }
        path += name;
        FormatSource source;
        std::string why;
        if (!LoadFormatDb(path, &source, &why)) {
            *error = path;
            *error += ": ";
            *error += why;
            return false;
        }
        sources->push_back(std::move(source));
    }
    return true;
}

}  // namespace osal::logfmt
