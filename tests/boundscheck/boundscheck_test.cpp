// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "securec.h"

namespace {

// Checks the bounds-checked strcpy_s, memset_s and snprintf_s against tables of sizes and inputs.
// Each table row starts from a buffer filled with this marker byte, so a test can tell "not
// written at all" from "reset to an empty string" or "filled only so far". The size passed in is
// often not the buffer's real one, since the functions must judge by the size they are told.
constexpr char kUntouched = '#';

TEST(BoundsCheckTest, StrcpySCopiesOrFailsAsTheContractSays)
{
    struct Case {
        const char *name;
        size_t destMax;
        const char *src;
        bool ok;
        const char *wantDest;  // nullptr: the destination is not written at all
    };
    // destMax counts the terminating zero, so "abc" needs 4. Too small a size, or a null source,
    // must leave an empty string, while a size of 0 or beyond the maximum must leave the
    // destination alone.
    const Case cases[] = {
        {"fits with room", 8, "abc", true, "abc"},
        {"fits exactly (length + 1)", 4, "abc", true, "abc"},
        {"empty source", 4, "", true, ""},
        {"one short (size == length)", 3, "abc", false, ""},
        {"far too small", 1, "abc", false, ""},
        {"null source", 4, nullptr, false, ""},
        {"size 0", 0, "abc", false, nullptr},
        {"size beyond the maximum", SECUREC_STRING_MAX_LEN + 1, "abc", false, nullptr},
        {"negative int widened", static_cast<size_t>(-1), "abc", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char dest[16];
        std::memset(dest, kUntouched, sizeof(dest));
        errno_t r = strcpy_s(dest, c.destMax, c.src);
        EXPECT_EQ(r == EOK, c.ok) << "result " << r;
        if (c.wantDest == nullptr) {
            EXPECT_EQ(dest[0], kUntouched);
        } else {
            // For a refused copy this expects "", which holds only if the first marker byte was
            // overwritten with zero.
            EXPECT_STREQ(dest, c.wantDest);
        }
    }
}

TEST(BoundsCheckTest, StrcpySRefusesNullDestinationAndOverlap)
{
    EXPECT_NE(strcpy_s(nullptr, 4, "abc"), EOK);
    char buf[16] = "abcdef";
    // The 7 bytes of "abcdef" with its zero fill buf[0] to buf[6], and the destination starts at
    // buf[2]. A size of 10 would hold them, so only the overlap can cause the refusal.
    EXPECT_NE(strcpy_s(buf + 2, 10, buf), EOK);  // source runs into the destination
    EXPECT_STREQ(buf + 2, "");
}

TEST(BoundsCheckTest, MemsetSFillsWithinBounds)
{
    struct Case {
        const char *name;
        size_t destMax;
        size_t count;
        bool ok;
        size_t filled;
    };
    // A count above the size is an error that still fills: 12 into 8 must zero bytes 0 to 7 and
    // leave bytes 8 to 15 as markers.
    const Case cases[] = {
        {"count below size", 8, 4, true, 4},
        {"count equal to size", 8, 8, true, 8},
        {"count zero", 8, 0, true, 0},
        {"count beyond size fills the size", 8, 12, false, 8},
        {"size 0", 0, 4, false, 0},
        {"size beyond the maximum", SECUREC_MEM_MAX_LEN + 1, 4, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char buf[16];
        std::memset(buf, kUntouched, sizeof(buf));
        errno_t r = memset_s(buf, c.destMax, 0, c.count);
        EXPECT_EQ(r == EOK, c.ok) << "result " << r;
        // Runs over the whole buffer rather than destMax, so a write past the stated size shows up
        // as well.
        for (size_t i = 0; i < sizeof(buf); i++) {
            EXPECT_EQ(buf[i], i < c.filled ? 0 : kUntouched) << "byte " << i;
        }
    }
    EXPECT_NE(memset_s(nullptr, 8, 0, 8), EOK);
}

TEST(BoundsCheckTest, SnprintfSFormatsOrReturnsMinusOne)
{
    struct Case {
        const char *name;
        size_t destMax;
        size_t count;
        int value;
        int want;
        const char *wantDest;  // nullptr: not written
    };
    // `count` limits the characters without the terminating zero, while destMax includes it. So
    // 12345 fits with 6 and 5. A count of 3 in a size of 16 keeps "123" but returns -1, and text
    // too long for a size of 4 leaves "".
    const Case cases[] = {
        {"fits", 16, 15, 12345, 5, "12345"},
        {"fits exactly", 6, 5, 12345, 5, "12345"},
        {"count cuts the text", 16, 3, 12345, -1, "123"},
        {"does not fit the destination", 4, 10, 12345, -1, ""},
        {"size 0", 0, 10, 1, -1, nullptr},
        {"size beyond the maximum", SECUREC_STRING_MAX_LEN + 1, 10, 1, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char dest[32];
        std::memset(dest, kUntouched, sizeof(dest));
        EXPECT_EQ(snprintf_s(dest, c.destMax, c.count, "%d", c.value), c.want);
        if (c.wantDest == nullptr) {
            EXPECT_EQ(dest[0], kUntouched);
        } else {
            EXPECT_STREQ(dest, c.wantDest);
        }
    }
    char dest[256] = {0};
    // "%.6f" turns 1.5 into one digit, the point and six decimals, which makes 8 characters.
    EXPECT_EQ(snprintf_s(dest, sizeof(dest), sizeof(dest) - 1, "%.6f", 1.5), 8);
    EXPECT_STREQ(dest, "1.500000");
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "%d", 1), -1);
}

}  // namespace
