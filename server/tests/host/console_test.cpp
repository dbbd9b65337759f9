// What the console reader makes of a raw line from standard input.
#include <gtest/gtest.h>

#include <halvard/proto/utf8.hpp>

#include "host/console.hpp"

using halvard::console_line;

TEST(ConsoleLine, RemovesOneLineEndAndNothingElse) {
    struct Case {
        std::string raw;
        std::string line;
    };
    const Case cases[] = {
        {"status\n", "status"},
        {"status\r\n", "status"},
        {"status", "status"},  // the last line of the input may have no line feed
        {"\n", ""},            // an empty line is a line
        {"  kick 2  \n", "  kick 2  "},
        {"a\n\n", "a\n"},
        {"a\r\r\n", "a\r"},
        {"a\r", "a\r"},
        {"kick J\xc3\xb6rg\n", "kick J\xc3\xb6rg"},
    };
    for (const auto& c : cases) {
        auto got = console_line(c.raw);
        ASSERT_TRUE(got.has_value()) << c.raw;
        EXPECT_EQ(*got, c.line);
    }
}

TEST(ConsoleLine, RefusesLinesThatAreNotUtf8) {
    const std::string bad[] = {
        "kick J\xf6rg\n",        // Latin-1
        "\xc3\n",                // cut short
        "\xc0\xaf",              // overlong '/'
        "\xe0\x80\xaf",          // overlong, three bytes
        "\xed\xa0\x80",          // a UTF-16 surrogate
        "\xf4\x90\x80\x80",      // past U+10FFFF
        "\xf8\x88\x80\x80\x80",  // five bytes
        "\x80",                  // a lone continuation byte
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(console_line(b).has_value()) << b;
    }
    const std::string good[] = {"",
                                "\x7f",
                                "\xc2\x80",
                                "\xdf\xbf",
                                "\xe0\xa0\x80",
                                "\xef\xbf\xbf",
                                "\xf0\x90\x80\x80",
                                "\xf4\x8f\xbf\xbf",
                                "\xe2\x82\xac 5"};
    for (const auto& g : good) {
        EXPECT_TRUE(halvard::utf8::valid(g)) << g;
    }
}
