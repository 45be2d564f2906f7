// The one parser of positions and counts: what it takes and what it
// refuses, at the edges of int64_t too.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "number.h"

namespace {

TEST(Number, ParseCount)
{
    struct {
        std::string text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"0", true, 0},
        {"7", true, 7},
        {"1234567890", true, 1234567890},
        {"000042", true, 42},
        // Eighteen digits, the most that need no check, and past them.
        {"999999999999999999", true, 999999999999999999},
        {"1000000000000000000", true, 1000000000000000000},
        {"9223372036854775807", true, INT64_MAX},
        {"00000000000000000009223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"9999999999999999999", false, 0},
        {"18446744073709551616", false, 0}, // past uint64_t too
        {"", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {" 1", false, 0},
        {"1 ", false, 0},
        {"12a", false, 0},
        {"1.5", false, 0},
        {"0x10", false, 0},
        {"1e3", false, 0},
        {std::string("1\0", 2), false, 0},
        {"1234567890123456789x", false, 0}, // junk after nineteen digits
        {"\xb1", false, 0},                 // a byte above 127
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("\"" + c.text + "\"");
        int64_t value = -5;
        EXPECT_EQ(c.ok, nb::parse_count(c.text.data(), c.text.size(), &value));
        EXPECT_EQ(c.ok ? c.value : -5, value) << "a refused text leaves the value alone";
    }
}

// The length bounds the number: what follows it is never looked at.
TEST(Number, LengthBoundsTheText)
{
    const char text[] = "12345\t678";
    int64_t value = 0;
    ASSERT_TRUE(nb::parse_count(text, 5, &value));
    EXPECT_EQ(12345, value);
    ASSERT_TRUE(nb::parse_count(text + 6, 3, &value));
    EXPECT_EQ(678, value);
    EXPECT_FALSE(nb::parse_count(text, 6, &value));
    EXPECT_FALSE(nb::parse_count(text, 0, &value));
}

} // namespace
