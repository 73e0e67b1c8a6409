#include "command/glob.h"

#include <cstddef>

namespace skelda::core {
namespace {

constexpr std::size_t kNoStar = static_cast<std::size_t>(-1);

// Whether `byte` falls in the class held by pattern bytes [begin, end) (between "[" and "]").
bool class_matches(std::string_view pattern, std::size_t begin, std::size_t end,
                   unsigned char byte) noexcept {
    if (begin == end) {
        return false;  // "[]" never matches as a class
    }
    bool negated = false;
    if (pattern[begin] == '^' || pattern[begin] == '!') {
        negated = true;
        ++begin;
        if (begin == end) {
            return true;  // a class that is only the negation byte matches any byte
        }
    }
    bool found = false;
    for (std::size_t k = begin; k < end && !found; ++k) {
        const auto low = static_cast<unsigned char>(pattern[k]);
        if (k + 2 < end && pattern[k + 1] == '-') {
            const auto high = static_cast<unsigned char>(pattern[k + 2]);
            found = low <= byte && byte <= high;
            k += 2;
        } else {
            found = low == byte;
        }
    }
    return found != negated;
}

}  // namespace

bool scan_glob_match(std::string_view pattern, std::string_view text) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    std::size_t star = kNoStar;  // pattern position of the remembered star
    std::size_t star_text = 0;   // text position the star has swallowed up to
    while (j < text.size()) {
        if (i < pattern.size()) {
            const char p = pattern[i];
            if (p == '?') {
                ++i;
                ++j;
                continue;
            }
            // The star is tested before the literal rule, so "*" keeps its meaning even when the
            // text byte is a "*" too.
            if (p == '*') {
                if (i + 1 == pattern.size()) {
                    return true;
                }
                star = i;
                star_text = j;
                ++i;
                continue;
            }
            if (p == text[j]) {
                ++i;
                ++j;
                continue;
            }
            if (p == '[') {
                const std::size_t close = pattern.find(']', i + 1);
                if (close == std::string_view::npos) {
                    return false;
                }
                if (class_matches(pattern, i + 1, close, static_cast<unsigned char>(text[j]))) {
                    i = close + 1;
                    ++j;
                    continue;
                }
            }
        }
        if (star == kNoStar) {
            return false;
        }
        ++star_text;
        j = star_text;
        i = star + 1;
    }
    while (i < pattern.size() && pattern[i] == '*') {
        ++i;
    }
    return i == pattern.size();
}

}  // namespace skelda::core
