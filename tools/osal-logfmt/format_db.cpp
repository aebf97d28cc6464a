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

#include "json_text.h"

namespace osal::logfmt {
namespace {

// Far above any database (a library holds some kilobytes of formats).
constexpr uint64_t kMaxDbSize = uint64_t{64} << 20;

const char *const kLevelNames[] = {"debug", "info", "warning", "error"};  // levels 3..6

// Gives 3 to 6, or 0 for an unknown name; ParseFormatLine refuses a line on that 0. The match is
// exact, so "Info" is unknown.
int LevelOfName(const std::string &name)
{
    for (int level = 3; level <= 6; level++) {
        if (name == kLevelNames[level - 3]) {
            return level;
        }
    }
    return 0;
}

// Zero-padded to eight lower-case digits, the one form ParseIdentifierText accepts: 0x1a2b becomes
// "0x00001a2b". That takes 10 characters and a NUL of the 16.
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

// A parser for the one object on a line of a database.
class LineParser {
public:
    // Only a view is kept, so the text behind `line` must outlive the parser.
    explicit LineParser(std::string_view line) : mLine(line) {}

    // Parses the whole line as an object whose values are all plain.
    bool ParseObject(std::map<std::string, JsonValue> *fields, std::string *error)
    {
        SkipSpace();
        if (!Take('{')) {
            return Fail("not a JSON object", error);
        }
        // Depth 0 is the line's own object; passing `fields` is what makes ParseMembers keep the
        // values and refuse an empty object or a repeated key.
        if (!ParseMembers(false, 0, fields, error)) {
            return false;
        }
        SkipSpace();
        if (mPos != mLine.size()) {
            return Fail("text after the object", error);
        }
        return true;
    }

private:
    // Returns false in every case, so a caller can report and leave in one statement. The column
    // counts bytes from 1 at the current position, not characters.
    bool Fail(const std::string &what, std::string *error) const
    {
        *error = "column " + std::to_string(mPos + 1) + ": " + what;
        return false;
    }

    // Moves on only when `c` is there, and does nothing at the end of the line, so it also serves
    // for optional characters such as a sign.
    bool Take(char c)
    {
        if (mPos < mLine.size() && mLine[mPos] == c) {
            mPos++;
            return true;
        }
        return false;
    }

    // '\r' counts as space so that lines ending in CRLF parse. '\n' is not needed here, because
    // ParseFormatDb has already split the text at it.
    void SkipSpace()
    {
        while (mPos < mLine.size() && (mLine[mPos] == ' ' || mLine[mPos] == '\t' || mLine[mPos] == '\r')) {
            mPos++;
        }
    }

    static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

    bool DigitAt(size_t pos) const { return pos < mLine.size() && IsDigit(mLine[pos]); }

    // A JSON number. A non-negative whole one is kNumber (false when it does
    // not fit 64 bits); a negative, fractional or exponent one is kOther.
    bool ParseNumber(JsonValue *value, std::string *error)
    {
        const bool negative = Take('-');
        if (!DigitAt(mPos)) {
            return Fail("a malformed number", error);
        }
        // A lone 0 and 0.5 pass, but 01 is refused, as JSON demands.
        if (mLine[mPos] == '0' && DigitAt(mPos + 1)) {
            return Fail("a number with a leading zero", error);
        }
        uint64_t n = 0;
        bool tooLarge = false;
        while (DigitAt(mPos)) {
            const auto digit = static_cast<uint64_t>(mLine[mPos] - '0');
            // The test comes before the multiplication, which could wrap. With n =
            // 1844674407370955161, a digit 5 just reaches UINT64_MAX, while a digit 6 lowers the
            // limit to ...160 and sets tooLarge. Once set it stays set, since n means nothing
            // after a wrap.
            tooLarge = tooLarge || n > (UINT64_MAX - digit) / 10;
            n = n * 10 + digit;
            mPos++;
        }
        bool whole = !negative;
        if (Take('.')) {
            whole = false;
            if (!DigitAt(mPos)) {
                return Fail("a malformed number", error);
            }
            while (DigitAt(mPos)) {
                mPos++;
            }
        }
        if (Take('e') || Take('E')) {
            whole = false;
            // At most one sign is taken, and it may be missing; a second one fails the digit test
            // below.
            if (!Take('+')) {
                (void)Take('-');
            }
            if (!DigitAt(mPos)) {
                return Fail("a malformed number", error);
            }
            while (DigitAt(mPos)) {
                mPos++;
            }
        }
        // Size matters only for a number that is kept. A huge negative or fractional one passes as
        // kOther, because its value is dropped anyway.
        if (whole && tooLarge) {
            return Fail("a number too large", error);
        }
        value->kind = whole ? JsonValue::Kind::kNumber : JsonValue::Kind::kOther;
        value->number = whole ? n : 0;
        return true;
    }

    // Any JSON value at `depth` levels of arrays and objects.
    bool ParseValue(JsonValue *value, std::string *error, int depth = 0)
    {
        // The first character decides the kind of value. Strings and numbers have their own
        // parsers; what is left is a literal, an array, an object or an error.
        if (mPos < mLine.size() && mLine[mPos] == '"') {
            value->kind = JsonValue::Kind::kString;
            return ParseString(&value->text, error);
        }
        if (mPos < mLine.size() && (mLine[mPos] == '-' || IsDigit(mLine[mPos]))) {
            return ParseNumber(value, error);
        }
        value->kind = JsonValue::Kind::kOther;
        for (const char *literal : {"true", "false", "null"}) {
            // mPos does not go past the end of the line, so substr cannot throw; at the end it
            // gives an empty view that matches no literal. Text stuck to a literal, as in trueX,
            // is refused by ParseMembers, which then wants a comma or the closing bracket.
            if (mLine.substr(mPos, std::strlen(literal)) == literal) {
                mPos += std::strlen(literal);
                return true;
            }
        }
        const bool array = mPos < mLine.size() && mLine[mPos] == '[';
        if (!array && !(mPos < mLine.size() && mLine[mPos] == '{')) {
            return Fail("a JSON value expected", error);
        }
        // ParseValue and ParseMembers call each other, so without a limit a line of many '[' could
        // exhaust the stack. Values of the line's object start at depth 0: 64 levels inside it are
        // accepted and the 65th is refused.
        if (depth >= kMaxJsonDepth) {
            return Fail("arrays or objects nested too deeply", error);
        }
        mPos++;
        // The null `fields` means that nested members are checked for syntax and then dropped; the
        // caller gets only kOther.
        return ParseMembers(array, depth + 1, nullptr, error);
    }

    // The members of an array or object whose opening bracket was just
    // taken, up to its closing one; each value is parsed at `depth`. With
    // `fields` (the line's own object) the object must not be empty and its
    // values are kept there, each key once; without, they are only checked.
    bool ParseMembers(bool array, int depth, std::map<std::string, JsonValue> *fields, std::string *error)
    {
        const char close = array ? ']' : '}';
        SkipSpace();
        // An empty array or object is fine as a nested value; only the line's own object must hold
        // something.
        if (Take(close)) {
            return fields == nullptr || Fail("an empty object", error);
        }
        // Each round takes one member and then the closing bracket or a comma. After a comma
        // another member must follow, so a trailing comma as in [1,] fails in ParseValue, and in
        // an object in ParseString.
        for (;;) {
            SkipSpace();
            std::string key;
            if (!array) {
                if (!ParseString(&key, error)) {
                    return false;
                }
                SkipSpace();
                if (!Take(':')) {
                    return Fail("':' missing after key \"" + key + "\"", error);
                }
                SkipSpace();
            }
            JsonValue value;
            if (!ParseValue(&value, error, depth)) {
                return false;
            }
            // emplace leaves an existing entry alone and reports it through `second`, so a
            // repeated key is an error rather than a silent choice between two values. The key is
            // copied into the map, not moved, because the message still needs it. Repeated keys in
            // nested objects go unnoticed.
            if (fields != nullptr && !fields->emplace(key, std::move(value)).second) {
                return Fail("key \"" + key + "\" twice", error);
            }
            SkipSpace();
            if (Take(close)) {
                return true;
            }
            if (!Take(',')) {
                return Fail(array ? "',' or ']' expected" : "',' or '}' expected", error);
            }
        }
    }

    bool ParseHex4(unsigned *value, std::string *error)
    {
        if (mLine.size() - mPos < 4) {
            return Fail("\\u escape cut off", error);
        }
        unsigned v = 0;
        for (int k = 0; k < 4; k++) {
            const char c = mLine[mPos++];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return Fail("bad \\u escape", error);
            }
        }
        *value = v;
        return true;
    }

    // Encodes `cp` in one to four bytes, the lead byte carrying the top bits and each further byte
    // six more. For example 0xE9 gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29). Surrogates and
    // values above 0x10FFFF are not checked for here; ParseString passes neither.
    static void AppendUtf8(std::string *out, unsigned long cp)
    {
        if (cp < 0x80) {
            *out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            *out += static_cast<char>(0xC0 | (cp >> 6));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *out += static_cast<char>(0xE0 | (cp >> 12));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (cp >> 18));
            *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool ParseString(std::string *out, std::string *error)
    {
        if (!Take('"')) {
            return Fail("a string expected", error);
        }
        out->clear();
        for (;;) {
            if (mPos >= mLine.size()) {
                return Fail("string not closed", error);
            }
            const auto c = static_cast<unsigned char>(mLine[mPos]);
            if (c == '"') {
                mPos++;
                return true;
            }
            // JSON allows these characters only as escapes. This also stops a raw NUL byte in the
            // file from getting into a key or a value.
            if (c < 0x20) {
                return Fail("a control character inside a string", error);
            }
            if (c != '\\') {
                const size_t n = osal::tools::Utf8SequenceLength(mLine, mPos);
                if (n == 0) {
                    return Fail("bytes that are not UTF-8", error);
                }
                out->append(mLine.substr(mPos, n));
                mPos += n;
                continue;
            }
            // From here on an escape is read: the backslash is passed first, then the character
            // that selects its meaning.
            mPos++;
            if (mPos >= mLine.size()) {
                return Fail("escape cut off", error);
            }
            const char e = mLine[mPos++];
            switch (e) {
                case '"':
                case '\\':
                case '/':
                    *out += e;
                    break;
                case 'n':
                    *out += '\n';
                    break;
                case 't':
                    *out += '\t';
                    break;
                case 'r':
                    *out += '\r';
                    break;
                case 'b':
                    *out += '\b';
                    break;
                case 'f':
                    *out += '\f';
                    break;
                case 'u': {
                    unsigned u = 0;
                    if (!ParseHex4(&u, error)) {
                        return false;
                    }
                    if (u >= 0xDC80 && u <= 0xDCFF) {
                        *out += static_cast<char>(u - 0xDC00);  // a byte that is not UTF-8
                    } else if (u >= 0xD800 && u <= 0xDBFF) {
                        unsigned low = 0;
                        if (!Take('\\') || !Take('u') || !ParseHex4(&low, error) || low < 0xDC00 ||
                            low > 0xDFFF) {
                            return Fail("a high surrogate without its low half", error);
                        }
                        AppendUtf8(out, 0x10000 + ((static_cast<unsigned long>(u) - 0xD800) << 10) +
                                            (low - 0xDC00));
                    } else if (u >= 0xDC00 && u <= 0xDFFF) {
                        // What remains is dc00 to dc7f and dd00 to dfff. JsonString writes none of
                        // these alone, as bytes below 0x80 are valid UTF-8 by themselves.
                        return Fail("a lone low surrogate", error);
                    } else {
                        AppendUtf8(out, u);
                    }
                    break;
                }
                default:
                    return Fail(std::string("unknown escape '\\") + e + "'", error);
            }
        }
    }

    std::string_view mLine;
    size_t mPos = 0;
};

// Accepts just the spelling that IdentifierText writes: "0x" and eight lower-case digits, which
// fill the 32 bits exactly. Upper-case digits and shorter forms are refused, and `value` is then
// left alone.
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

// Looks up a required key and checks its kind; null means that `error` says what is wrong. The
// pointer leads into `fields`, so it is good only while that map lives unchanged.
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

// Fills `source` from the first line of a database. The identifier and section size set here are
// what ParseFormatLine checks every later line against.
bool ParseHeader(const std::map<std::string, JsonValue> &fields, FormatSource *source, std::string *error)
{
    const JsonValue *version = Field(fields, "osal_log_formats", JsonValue::Kind::kNumber, error);
    if (version == nullptr) {
        *error = "not a format database: " + *error;
        return false;
    }
    // Tested before the other keys, so that a database of another version is reported as such and
    // not as one with a missing key.
    if (version->number != kFormatDbVersion) {
        *error = "database version " + std::to_string(version->number) + ", this tool reads " +
                 std::to_string(kFormatDbVersion);
        return false;
    }
    const JsonValue *id = Field(fields, "identifier", JsonValue::Kind::kString, error);
    // The second lookup runs only when the first succeeded; otherwise its message could overwrite
    // the real reason.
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
    // Unlike the keys above, build_id and library are optional: when missing or not a string, they
    // leave the field as it was and the header is still accepted.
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

// Checks one format against the header and the format before it, and appends it only when all
// checks pass. ParseHeader must have filled `source` first.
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
    // A malformed identifier gets the same message as a different one. The check catches lines
    // mixed in from the database of another library.
    if (!ParseIdentifierText(id->text, &identifier) || identifier != source->identifier) {
        *error = "identifier " + id->text + " differs from the header's " + IdentifierText(source->identifier);
        return false;
    }
    int level = 0;
    auto levelField = fields.find("level");
    if (levelField != fields.end()) {
        // A missing level is allowed and stays 0, but a level that is present must be a known
        // name; a wrong kind counts as an unknown name.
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
    // The sum is the offset of the previous format's closing NUL, and the new one must start after
    // it. If "ab" is at 0, its NUL is at 2, so 2 is refused and 3 is accepted. This keeps the
    // formats sorted by offset and free of overlaps.
    if (!source->formats.empty() && offset->number <= source->formats.back().offset +
                                                          source->formats.back().text.size()) {
        *error = "offset " + std::to_string(offset->number) + " is not past the previous format's end";
        return false;
    }
    // The + 1 is for the closing NUL. In a section of 16 bytes, "abc" fits at offset 12 and "abcd"
    // does not. Subtracting, after the first test has ruled out a negative result, avoids the
    // overflow that offset + size could have with a huge offset.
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

// The ending is the one LoadFormatDbFolder looks for, so a file saved under this name is found
// there. 0x1a2b gives osal-formats-0x00001a2b.jsonl.
std::string FormatDbFileName(uint32_t identifier)
{
    return "osal-formats-" + IdentifierText(identifier) + ".jsonl";
}

// Writes one line in the form ParseFormatLine reads, newline included. A level outside 3 to 6 is
// left out, and reading the line back gives level 0.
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

// The header has to come first, because ParseFormatDb takes the first line that is not blank as
// the header. Formats are written in the order they are held; they must rise by offset without
// overlap to be read back.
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

// Replaces whatever `source` held. After a failure it may contain the header and the formats up to
// the bad line, so callers should use it only on true.
bool ParseFormatDb(const std::string &text, FormatSource *source, std::string *error)
{
    *source = FormatSource{};
    size_t start = 0;
    size_t lineNumber = 0;
    bool header = false;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; it then runs to the end of the text.
        if (end == std::string::npos) {
            end = text.size();
        }
        // Blank lines are counted as well, so the number in a message matches what an editor
        // shows.
        lineNumber++;
        const std::string_view line(text.data() + start, end - start);
        // May step one past the end of the text, which simply ends the loop.
        start = end + 1;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            continue;  // blank lines carry nothing
        }
        std::map<std::string, JsonValue> fields;
        std::string why;
        LineParser parser(line);
        // The && keeps `why` from being overwritten: the fields are looked at only when the line
        // parsed. `header` turns true after the first good line, which switches the later ones to
        // ParseFormatLine.
        const bool ok = parser.ParseObject(&fields, &why) &&
                        (header ? ParseFormatLine(fields, source, &why) : ParseHeader(fields, source, &why));
        if (!ok) {
            *error = "line " + std::to_string(lineNumber) + ": " + why;
            return false;
        }
        header = true;
    }
    // Reached by an empty text and by one with only blank lines.
    if (!header) {
        *error = "empty: not a format database";
        return false;
    }
    return true;
}

// The file's kind and size are checked before it is opened, since opening a FIFO could block and
// the whole content is read into memory at once.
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
    // A file of exactly 64 MiB is still accepted.
    if (static_cast<uint64_t>(st.st_size) > kMaxDbSize) {
        *error = "too large for a format database (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    // Binary mode leaves the bytes as they are; the parser deals with '\r' itself.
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
    // Has to come after ParseFormatDb, which resets the whole of `source` and would wipe the path.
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
        // Copied at once, because the next readdir call may reuse the entry's memory.
        std::string name = entry->d_name;
        if (keep(name)) {
            names->push_back(std::move(name));
        }
    }
    (void)closedir(d);  // read-only: nothing is lost
    // readdir gives names in no fixed order; sorting makes the order of loading, and which bad
    // file is reported first, the same on every run.
    std::sort(names->begin(), names->end());
    return true;
}

}  // namespace

// Appends one source per database, in order of file name, and stops at the first that fails to
// load. Sources appended before that stay in `sources`.
bool LoadFormatDbFolder(const std::string &dir, std::vector<FormatSource> *sources, std::string *error)
{
    std::vector<std::string> names;
    const auto isDatabase = [](const std::string &name) {
        // More than six characters are needed, so a file named just ".jsonl" is not taken. The
        // size test also keeps the subtraction from wrapping for short names.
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
        // LoadFormatDb does not name the file in its message, so the path is put in front here;
        // with many files the reason alone would not help.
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
