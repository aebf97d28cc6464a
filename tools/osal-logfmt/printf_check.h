// SPDX-License-Identifier: Apache-2.0
#ifndef OSAL_TOOLS_PRINTF_CHECK_H
#define OSAL_TOOLS_PRINTF_CHECK_H

// Pure text helpers of osal-logfmt: the printf format check and the escaping
// of format texts for a terminal.

#include <cstdint>
#include <string>
#include <string_view>

namespace osal::logfmt {

// Checks `format` as an ISO C / POSIX printf format once each "{public}" or
// "{private}" right after a '%' is removed. Returns "" when it parses, else
// the first fault, beginning with its byte position in `format`
// ("at byte 4: unknown conversion 'y'").
//
// Refused: an unknown conversion or one cut off by the end, a length modifier
// that the conversion does not take ("%Ld", "%hs", "%lp"), a flag, a
// precision or a field width that it does not take ('#' on "%d", '0' on
// "%s", "%.3c", "%5n"), "%%" with anything between the two, other "{...}"
// markers, numbered arguments ("%1$s") mixed with plain ones, left out
// ("%2$d" without "%1$") or above 9, the limit that every C library keeps,
// and field widths or precisions above INT_MAX.
std::string CheckPrintfFormat(std::string_view format);

// Whether `text`, a logged line's text, can be what `format` printed: the
// format's literal text must appear in order, each conversion standing for
// any run of bytes ("%%" for '%', markers removed). As the log stand-in
// writes a line per text, `text` may also end right before a newline of the
// format's literal text; with `mayBeCut` (the line was cut short: at the log
// service's limit, or at the end of a capture) any beginning of a fitting
// text fits.
bool TextFitsFormat(std::string_view format, std::string_view text, bool mayBeCut);

// As above, adding to `*steps` the steps the match took (each one a byte of
// `text` or of the format looked at a bounded number of times): the measure
// by which the tests keep the match linear in the text and the format.
bool TextFitsFormat(std::string_view format, std::string_view text, bool mayBeCut, uint64_t *steps);

// `text` with '\\' and every control character escaped (\n, \t, \r, \a, \b,
// \f, \v, else \xHH), and bytes that are no valid UTF-8 (or that encode a C1
// control) as \xHH; other text is kept as it is.
std::string EscapeText(std::string_view text);

}  // namespace osal::logfmt

#endif  // OSAL_TOOLS_PRINTF_CHECK_H
