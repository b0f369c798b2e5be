/*
 * Pins the exact text strprintf gives for Go-style verbs, flags, widths and bad arguments, and
 * where quoteShort cuts long input.
 */
#include <gtest/gtest.h>

#include "common/format.hpp"
#include "common/value.hpp"

using namespace tavro;

TEST(Format, VerbsAsGoPrintsThem) {
    // Each row formats while the array is being built. Width counts the sign, so %05d of -42 gives
    // -0042, and a mismatched, missing or extra argument leaves a marker in the text.
    struct Case {
        std::string got, want;
    } cases[] = {
        {strprintf("%s|%q|%v|%d", "a\"b", "a\"b\n", 12, -7), "a\"b|\"a\\\"b\\n\"|12|-7"},
        {strprintf("%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b", 42, 42, -42, 3, 255, 255, 255, 8, 5), "   42|42   |-0042|+3|ff|FF|0xff|10|101"},
        {strprintf("%v|%v|%v|%v|%v", 1.0, 1e6, 123456.0, 1e21, 1e-5), "1|1e+06|123456|1e+21|1e-05"},
        {strprintf("%.2f|%8.3f|%e|%g|%.3g|%G", 3.14159, 2.5, 123456.0, 0.000012, 1.0, 1e-10), "3.14|   2.500|1.234560e+05|1.2e-05|1|1E-10"},
        {strprintf("%t|%v", true, false), "true|false"},
        {strprintf("%q|%q", "\x01\xff", "\u2028é"), "\"\\x01\\xff\"|\"\\u2028é\""},
        {strprintf("%.3s|%5s|%-5s|", "abcdef", "ab", "ab"), "abc|   ab|ab   |"},
        {strprintf("%x|% x|%X", "hi", "hi", "hi"), "6869|68 69|6869"},
        {strprintf("%d", "x"), "%!d(string=x)"},
        {strprintf("%d %d", 1), "1 %!d(MISSING)"},
        {strprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
        {strprintf("%T %T %T %T", 1, "s", 2.0, true), "int string float64 bool"},
        {strprintf("%v|%s", nullptr, nullptr), "<nil>|%!s(<nil>)"},
        {strprintf("100%%"), "100%"},
        {strprintf("%c|%U", 'A', 0x1F600), "A|U+1F600"},
        {strprintf("%*d|%-*d|", 4, 1, 3, 2), "   1|2  |"},
        {strprintf("%v", Value(Value::Object{{"a", Value(1.0)}, {"b", Value(Value::Array{"x", Value()})}}).goString()), "map[a:1 b:[x <nil>]]"},
    };
    // EXPECT_EQ carries on after a mismatch, so one run reports every wrong row.
    for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Error texts about huge inputs quote only their start, never cutting a
// character in two.
TEST(Format, QuoteShortQuotesAPrefixOfLongTexts) {
    // The limit is inclusive: 3 bytes fit in 3.
    EXPECT_EQ(quoteShort("abc", 3), "\"abc\"");
    EXPECT_EQ(quoteShort("abcd", 3), "\"abc\"... (4 bytes)");
    // The é fills bytes 3 and 4, so a limit of 3 backs up to 2; the count still covers all 5
    // bytes.
    EXPECT_EQ(quoteShort("ab\xc3\xa9z", 3), "\"ab\"... (5 bytes)");
    // These bytes are not valid UTF-8, so there is no character to keep whole and the cut stays at
    // 2.
    EXPECT_EQ(quoteShort("\xff\xfe\xfd", 2), "\"\\xff\\xfe\"... (3 bytes)");
    // Without a limit argument, 64 bytes are quoted.
    EXPECT_EQ(quoteShort(std::string(30'000'000, 'x')), quote(std::string(64, 'x')) + "... (30000000 bytes)");
}
