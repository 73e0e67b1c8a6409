#include "command/glob.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

namespace skelda::core {
namespace {

struct GlobCase {
    std::string_view pattern;
    std::string_view text;
    bool matches;
};

constexpr GlobCase kCases[] = {
    // "?" and literals
    {"h?llo", "hello", true},
    {"h?llo", "hallo", true},
    {"h?llo", "hllo", false},
    {"hello", "hello", true},
    {"hello", "Hello", false},  // no case folding
    // classes
    {"h[^e]llo", "hallo", true},
    {"h[^e]llo", "hello", false},
    {"h[!e]llo", "hello", false},
    {"h[a-b]llo", "hallo", true},
    {"h[a-b]llo", "hbllo", true},
    {"h[a-b]llo", "hcllo", false},
    {"h[ae]llo", "hello", true},
    {"h[-a]llo", "h-llo", true},  // "-" first is literal
    {"h[a-]llo", "h-llo", true},  // "-" last is literal
    {"x[^]", "xq", true},         // a class of only the negation byte matches anything
    {"[]", "[]", true},           // "[]" matches itself byte by byte
    {"[]", "a", false},
    {"[]", "", false},
    {"a[", "a[", true},  // unclosed class matches itself
    {"a[", "ab", false},
    {"a[b", "ac", false},
    // stars
    {"h*o", "ho", true},
    {"h*o", "hello", true},
    {"h*o", "hellx", false},
    {"*", "", true},
    {"**", "", true},
    {"*", "anything", true},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "aXbYd", false},
    {"*x", "*x", true},
    {"*", "*x", true},  // a star in the pattern acts as a star against a "*" byte
    {"*x", "**x", true},
    {"a*", "a*b", true},
    {"\\*", "\\abc", true},  // a backslash is literal, the star after it still a star
    {"\\*", "\\", true},
    {"\\*", "abc", false},
    {"\\*", "*", false},
    {"*[0-9]", "abc7", true},
    {"*[0-9]", "abc", false},
    {"", "", true},
    {"", "a", false},
    {"a", "", false},
    {"?", "", false},
};

TEST(ScanGlobMatch, Table) {
    for (const GlobCase& c : kCases) {
        EXPECT_EQ(scan_glob_match(c.pattern, c.text), c.matches)
            << "pattern '" << c.pattern << "' text '" << c.text << "'";
    }
}

TEST(ScanGlobMatch, BytesAboveAsciiCompareUnsigned) {
    const std::string text = "k\xC3";
    EXPECT_TRUE(scan_glob_match("k[\x80-\xFF]", text));
    EXPECT_FALSE(scan_glob_match("k[a-z]", text));
}

// A plain reference: backtracking over "?", "*" and literal bytes only (no classes).
bool reference_match(std::string_view p, std::string_view t) {
    if (p.empty()) return t.empty();
    if (p[0] == '*') {
        for (std::size_t k = 0; k <= t.size(); ++k) {
            if (reference_match(p.substr(1), t.substr(k))) return true;
        }
        return false;
    }
    if (t.empty()) return false;
    if (p[0] == '?' || p[0] == t[0]) return reference_match(p.substr(1), t.substr(1));
    return false;
}

TEST(ScanGlobMatch, RandomPatternsAgreeWithBacktrackingReference) {
    std::mt19937 rng(12345);
    const char alphabet[] = {'a', 'b', '*', '?'};
    const char text_alphabet[] = {'a', 'b', '*'};
    for (int round = 0; round < 20000; ++round) {
        std::string pattern, text;
        const int plen = static_cast<int>(rng() % 6);
        const int tlen = static_cast<int>(rng() % 7);
        for (int i = 0; i < plen; ++i) pattern.push_back(alphabet[rng() % 4]);
        for (int i = 0; i < tlen; ++i) text.push_back(text_alphabet[rng() % 3]);
        ASSERT_EQ(scan_glob_match(pattern, text), reference_match(pattern, text))
            << "pattern '" << pattern << "' text '" << text << "'";
    }
}

}  // namespace
}  // namespace skelda::core
