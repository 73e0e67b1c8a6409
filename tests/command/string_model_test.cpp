// Random string and key commands through the whole command path, checked against a plain map.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "command/resp_harness.h"

namespace skelda::core::testing {
namespace {

// The integer rule of the INCR family: an optional "-" and decimal digits, leading zeros
// allowed, within the signed 64-bit range.
std::optional<long long> as_integer(const std::string& text) {
    // The index is 1 past a leading "-", so "-3" is scanned from its 3. Both "" and a lone "-"
    // have exactly this length and are refused below, and "+5" fails the digit test because only a
    // minus sign is skipped.
    const std::size_t digits_from = !text.empty() && text[0] == '-' ? 1 : 0;
    if (text.size() == digits_from) return std::nullopt;
    for (std::size_t i = digits_from; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // The digit scan has to come first: stoll alone skips leading blanks and stops at the first
    // foreign character, so it would read "1.5" as 1. After the scan it can fail only on range,
    // which it reports by throwing, and "00012" gives 12.
    try {
        return std::stoll(text);
    } catch (...) {
        return std::nullopt;
    }
}

// Each step works out the expected reply from the map, applies the same change to the map, and
// only then runs the command. The fixed seed makes a failing step number repeatable.
TEST(StringModel, RandomCommandsAgreeWithAMap) {
    RespHarness h;
    Connection& c = h.connect();
    std::map<std::string, std::string> model;
    std::mt19937 rng(2024);
    const std::vector<std::string> keys = {"a", "b", "c", "", "key:with:colons", "n"};
    // INT64_MAX makes a positive INCRBY overflow, "00012" is an integer with leading zeros, and
    // "1.5" or "" must be refused as integers.
    const std::vector<std::string> values = {
        "", "0", "17", "-3", "x", "hello world", std::string(40, 'q'), "9223372036854775807", "00012", "1.5"};
    auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    for (int step = 0; step < 4000; ++step) {
        const std::string key = pick(keys);
        std::vector<std::string> request;
        std::string expected;
        // Both are taken before the switch changes the map, so present describes the key as the
        // command finds it. Later cases rely on that after they have inserted or erased.
        const auto found = model.find(key);
        const bool present = found != model.end();
        switch (rng() % 10) {
            case 0: {
                const std::string v = pick(values);
                request = {"SET", key, v};
                expected = ok();
                model[key] = v;
                break;
            }
            case 1:
                request = {"GET", key};
                expected = present ? bulk(found->second) : null2();
                break;
            case 2: {
                const std::string v = pick(values);
                request = {"APPEND", key, v};
                // operator[] creates a missing key as an empty string, so appending "" to an
                // absent key still leaves a key in the model and expects length 0.
                model[key] += v;
                expected = integer(static_cast<long long>(model[key].size()));
                break;
            }
            case 3: {
                request = {"INCRBY", key, std::to_string(static_cast<int>(rng() % 200) - 100)};
                const long long delta = std::stoll(request[2]);
                // An absent key counts as 0, but a key that holds "" is not an integer and expects
                // the error.
                const auto current = present ? as_integer(found->second) : std::optional<long long>(0);
                // The limit is moved to the other side so the check itself cannot overflow. With
                // current at INT64_MAX and delta 5, current exceeds INT64_MAX - 5 and the error is
                // expected, with the model left as it was.
                if (!current || (delta > 0 && *current > INT64_MAX - delta) ||
                    (delta < 0 && *current < INT64_MIN - delta)) {
                    expected = err("ERR value is not an integer or out of range");
                } else {
                    // The sum is stored in plain decimal form, so "00012" plus 3 becomes "15".
                    model[key] = std::to_string(*current + delta);
                    expected = integer(*current + delta);
                }
                break;
            }
            case 4:
                request = {"DEL", key, pick(keys)};
                expected = integer(static_cast<long long>(model.erase(key) + model.erase(request[2])));
                // A key named twice counts once: one erase returns 1 and the other 0.
                if (request[1] == request[2]) expected = integer(present ? 1 : 0);
                break;
            case 5:
                request = {"EXISTS", key};
                expected = integer(present ? 1 : 0);
                break;
            case 6:
                request = {"STRLEN", key};
                expected = integer(present ? static_cast<long long>(found->second.size()) : 0);
                break;
            case 7: {
                const long long start = static_cast<long long>(rng() % 30) - 15;
                const long long end = static_cast<long long>(rng() % 30) - 15;
                request = {"GETRANGE", key, std::to_string(start), std::to_string(end)};
                std::string v = present ? found->second : "";
                const long long n = static_cast<long long>(v.size());
                // A negative index counts back from the end and stops at 0. For "hello world" (n =
                // 11), -5 to -1 gives s = 6 and e = 10, which is "world".
                long long s = start < 0 ? std::max(0LL, n + start) : start;
                // Both ends are raised to the first byte; a range crossed while both count from
                // the end is empty.
                long long e = std::min(end < 0 ? std::max(0LL, n + end) : end, n - 1);
                // This needs the raw indexes, because clamping hides the crossing: with n = 2, -3
                // to -5 becomes 0 to 0 and would wrongly return the first byte.
                const bool crossed_from_end = start < 0 && end < 0 && start > end;
                expected = (n == 0 || crossed_from_end || s > e || s >= n) ? bulk("")
                                                                           : bulk(v.substr(s, e - s + 1));
                break;
            }
            case 8: {
                const std::size_t offset = rng() % 12;
                const std::string v = pick(values);
                request = {"SETRANGE", key, std::to_string(offset), v};
                // An empty value writes nothing and must not create the key, so this is decided
                // before operator[] below could insert it.
                if (v.empty()) {
                    expected = integer(present ? static_cast<long long>(found->second.size()) : 0);
                } else {
                    std::string& stored = model[key];
                    // The string must grow first, since replace throws when its position is past
                    // the end. Writing "17" at offset 5 into "x" gives 7 bytes, with four zero
                    // bytes between; a longer string keeps its tail.
                    if (stored.size() < offset + v.size()) stored.resize(offset + v.size(), '\0');
                    stored.replace(offset, v.size(), v);
                    expected = integer(static_cast<long long>(stored.size()));
                }
                break;
            }
            default: {
                const std::string other = pick(keys);
                request = {"RENAMENX", key, other};
                // A missing source is reported before the target is looked at. Renaming a present
                // key to itself finds the target taken and gives 0, so the last branch has two
                // distinct keys and its erase cannot remove the new entry.
                if (!present) {
                    expected = err("ERR no such key");
                } else if (model.count(other)) {
                    expected = integer(0);
                } else {
                    model[other] = found->second;
                    model.erase(key);
                    expected = integer(1);
                }
                break;
            }
        }
        // A mismatch ends the test, because store and map would differ from here on and later
        // failures would mean nothing.
        ASSERT_EQ(h.run(c, request), expected)
            << "step " << step << ": " << request[0] << " '" << request[1] << "'";
        if (step % 256 == 0) h.store.check_invariants();
    }
    // The key count catches a stray or lost key that the last random steps did not happen to
    // touch.
    EXPECT_EQ(h.run(c, {"DBSIZE"}), integer(static_cast<long long>(model.size())));
    h.store.check_invariants();
}

}  // namespace
}  // namespace skelda::core::testing
