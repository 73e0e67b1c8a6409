/*
 * Reads and writes string values held in the keyspace, including counters and floating-point
 * numbers that are kept as text. Most edits follow one path: fetch a view with string_of, copy or
 * parse it, compute the complete new value, hand it to store_string, then call fire_key_changed.
 * Limits and number formats are checked before the store step, so a refused edit returns early and
 * leaves the old value in place. store_string neither touches an expiry nor calls the hook; its
 * callers do both where needed. The number helpers at the top decide which stored texts count as
 * numbers and how results are written back.
 */
#include "store/store.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "store/number_text.h"

namespace skelda::core {

namespace {

constexpr std::size_t kMaxBuiltStringBytes = 16777215;  // APPEND / SETRANGE result limit

// Optional "-", at least one digit, nothing else; leading zeros ignored; in range.
std::optional<long long> parse_stored_i64(std::string_view s) {
    // "-0" and "007" are accepted as 0 and 7, while "", "-" and "+5" are refused.
    if (s.empty()) return std::nullopt;
    bool negative = false;
    std::size_t i = 0;
    if (s[0] == '-') {
        negative = true;
        i = 1;
        if (s.size() == 1) return std::nullopt;
    }
    unsigned __int128 v = 0;
    unsigned significant = 0;
    for (; i < s.size(); ++i) {
        // A character below '0' wraps to a huge unsigned value, so the single comparison with 9
        // rejects characters on both sides of the digit range.
        const unsigned d = static_cast<unsigned char>(s[i]) - '0';
        if (d > 9) return std::nullopt;
        if (v == 0 && d == 0) continue;
        // The largest long long has 19 digits, so a longer number is out of range anyway. Stopping
        // here also keeps v far from overflowing 128 bits, however long the text is.
        if (++significant > 19) return std::nullopt;
        v = v * 10 + d;
    }
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 is accepted
        // only with a minus sign.
        if (v > static_cast<unsigned __int128>(std::numeric_limits<long long>::max()) + 1)
            return std::nullopt;
        // Negated while still 128 bits wide, because the magnitude of the smallest long long does
        // not fit in a long long.
        return static_cast<long long>(-static_cast<__int128>(v));
    }
    if (v > static_cast<unsigned __int128>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(v);
}

std::string decimal(long long v) {
    // The longest result, "-9223372036854775808", takes 20 characters, so to_chars cannot run out
    // of room and its error code needs no test.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

}  // namespace

std::optional<double> parse_double(std::string_view text) {
    if (text.empty()) return std::nullopt;
    const char c = text[0];
    // from_chars would also read "inf" and "nan"; testing the first character turns those away,
    // along with leading spaces. "-inf" gets past this test and is caught by the isfinite check
    // below.
    if (!(c == '-' || c == '.' || (c >= '0' && c <= '9'))) return std::nullopt;
    double v = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
    // The whole text must be consumed, so "1.5x" is refused, and so is "1e999", which from_chars
    // reports as out of range.
    if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Writes a double without an exponent. x must be finite: infinity has no exponent form, so the
// search for 'e' would find nothing. incr_by_float checks this before calling.
std::string plain_double_text(double x) {
    constexpr int kMaxFractionDigits = 17;
    // Negative zero compares equal to 0 too, so it loses its sign here.
    if (x == 0) return "0";
    // The shortest round-trip digits come from the exponent form; they are then laid out around
    // the decimal point, padded with zeros as the exponent asks.
    char sci[40];
    // 1234.5 becomes "1.2345e+03", which gives the digits "12345", k = 5 and exponent 3.
    const auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const std::string_view text(sci, static_cast<std::size_t>(r.ptr - sci));
    const std::size_t e_at = text.find('e');
    std::string_view mantissa = text.substr(0, e_at);
    const bool negative = !mantissa.empty() && mantissa.front() == '-';
    if (negative) mantissa.remove_prefix(1);
    char digit_buffer[24];
    std::size_t k = 0;
    for (const char c : mantissa)
        if (c != '.') digit_buffer[k++] = c;
    const std::string_view digits(digit_buffer, k);
    int exponent = 0;
    // from_chars accepts a minus sign but not a plus, so a '+' has to be stepped over.
    const char* exponent_at = text.data() + e_at + (text[e_at + 1] == '+' ? 2 : 1);
    std::from_chars(exponent_at, text.data() + text.size(), exponent);
    // Exponent that the last digit would have if the digits formed a whole number; an exponent at
    // or above it means there is no fraction.
    const long long last = static_cast<long long>(k) - 1;
    std::string out;
    out.reserve(k + static_cast<std::size_t>(exponent < 0 ? -exponent : exponent) + 3);
    if (negative) out.push_back('-');
    if (exponent >= last) {
        // 1200 has digits "12" and exponent 3; last is 1, so two zeros follow.
        out += digits;
        out.append(static_cast<std::size_t>(exponent - last), '0');
    } else if (exponent >= 0) {
        // For 1234.5 the exponent 3 puts four digits before the point.
        const auto point = static_cast<std::size_t>(exponent + 1);
        out += digits.substr(0, point);
        out.push_back('.');
        out += digits.substr(point);
    } else if (static_cast<long long>(-exponent - 1) + static_cast<long long>(k) <= kMaxFractionDigits) {
        // 0.0015 has digits "15" and exponent -3, so two zeros come between the point and the
        // digits, four fraction digits in total. 0.30000000000000004 uses exactly 17 and is still
        // written in full.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // Too small to write in full within the fraction digits kept: the value is rounded to
        // them, trailing zeros dropped, so 5e-324 is written "0" rather than in 326 characters.
        char fixed[48];
        const auto f = std::to_chars(fixed, fixed + sizeof fixed, x, std::chars_format::fixed,
                                     kMaxFractionDigits);
        std::string_view rounded(fixed, static_cast<std::size_t>(f.ptr - fixed));
        while (rounded.back() == '0') rounded.remove_suffix(1);
        // Stripping zeros stops at the point at the latest, so a value rounded to nothing is now
        // "0." or "-0." and loses the point here.
        if (rounded.back() == '.') rounded.remove_suffix(1);
        if (rounded == "-0") rounded = "0";
        out.assign(rounded);
    }
    return out;
}

// ---------------------------------------------------------------- strings

std::optional<EncodedStringView> Store::get(std::string_view key) const { return string_of(key); }

std::string Store::getrange(std::string_view key, long long start, long long end) const {
    const auto view = string_of(key);
    if (!view) return {};
    const std::string text = view->to_string();
    const long long n = static_cast<long long>(text.size());
    if (n == 0) return {};
    // Negative indexes count from the end and are then raised to the first byte, so an end
    // before the value's start still selects it; only a range crossed while both indexes still
    // count from the end is empty (what common servers answer for "-6 -7" on five bytes).
    if (start < 0 && end < 0 && start > end) return {};
    // On "hello", -3 to -1 becomes 2 to 4 and yields "llo".
    if (start < 0) start += n;
    if (end < 0) end += n;
    if (start < 0) start = 0;
    if (end < 0) end = 0;
    if (end > n - 1) end = n - 1;
    // Also covers a start past the last byte, because end has already been lowered to n - 1.
    if (end < start) return {};
    return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start + 1));
}

std::optional<std::size_t> Store::strlen(std::string_view key) const {
    const auto view = string_of(key);
    // Keeps "no string here" apart from an empty string, whose length is 0.
    if (!view) return std::nullopt;
    return view->size();
}

// Shared write step. An existing key is rewritten under its own id, which is why its expiry
// survives unless the caller clears it; the id is returned for that purpose.
std::uint64_t Store::store_string(std::string_view key, std::string_view value) {
    std::uint64_t id;
    if (const auto ref = find_ref(key)) {
        id = ref->id;
        keyspace_.set_string_at(id, value);
    } else {
        id = keyspace_.create_key(key, KeyType::string);
        try {
            keyspace_.write_string_value(keyspace_.string_at(id), value);
        } catch (...) {
            // The key exists before its value is written, so a failed write must take it back or a
            // key without a value would remain.
            keyspace_.rollback_created_key(id);
            throw;
        }
    }
    keyspace_.compact_arena_if_needed();
    return id;
}

void Store::set(std::string_view key, std::string_view value) {
    const std::uint64_t id = store_string(key, value);
    // A plain set drops the old deadline, unlike set_keep_ttl.
    if (!ttl_.empty()) ttl_.clear(id);
    fire_key_changed(key);
}

void Store::set_keep_ttl(std::string_view key, std::string_view value) {
    store_string(key, value);
    fire_key_changed(key);
}

bool Store::set_nx(std::string_view key, std::string_view value) {
    // A key of another type blocks the write as well. No time is passed in, so claim purges an
    // expired key before calling this.
    if (find_ref(key)) return false;
    const std::uint64_t id = keyspace_.create_key(key, KeyType::string);
    try {
        keyspace_.write_string_value(keyspace_.string_at(id), value);
    } catch (...) {
        keyspace_.rollback_created_key(id);
        throw;
    }
    fire_key_changed(key);
    return true;
}

std::optional<std::string> Store::get_del(std::string_view key) {
    std::optional<std::string> old;
    // Copied out as an owned string, because the view refers to a value that is about to be
    // erased.
    if (auto view = string_of(key)) old = view->to_string();
    erase_key(key);
    return old;
}

std::optional<std::string> Store::get_set(std::string_view key, std::string_view value) {
    std::optional<std::string> old;
    if (auto view = string_of(key)) old = view->to_string();
    store_string(key, value);
    fire_key_changed(key);
    return old;
}

bool Store::mset_nx(std::span<const std::pair<std::string_view, std::string_view>> pairs,
                    std::uint64_t now_ms) {
    // Every key is checked before the first write, so one live key stops the whole batch. A key
    // repeated within the batch does not block itself: a=1, a=2 stores 2.
    bool any = false;
    for (const auto& [key, value] : pairs) {
        if (live_ref(key, now_ms)) any = true;
    }
    if (any) return false;
    for (const auto& [key, value] : pairs) {
        const std::uint64_t id = store_string(key, value);
        if (!ttl_.empty()) ttl_.clear(id);
        fire_key_changed(key);
    }
    return true;
}

std::optional<std::size_t> Store::append(std::string_view key, std::string_view bytes) {
    const StringEncodingOptions enc = keyspace_.string_encoding();
    if (auto view = string_of(key)) {
        std::string result = view->to_string();
        if (result.size() + bytes.size() > kMaxBuiltStringBytes) return std::nullopt;
        result.append(bytes);
        // Tested on the complete new value before storing, so a refusal leaves the old string
        // intact.
        if (!string_value_fits(result, enc, StringCompressionMode::allow)) return std::nullopt;
        store_string(key, result);
        fire_key_changed(key);
        return result.size();
    }
    if (!string_value_fits(bytes, enc, StringCompressionMode::allow)) return std::nullopt;
    store_string(key, bytes);
    fire_key_changed(key);
    return bytes.size();
}

std::optional<std::size_t> Store::setrange(std::string_view key, std::size_t offset, std::string_view bytes) {
    const auto view = string_of(key);
    const std::size_t current = view ? view->size() : 0;
    // Writing nothing creates no key and adds no padding, whatever the offset.
    if (bytes.empty()) return current;
    // The offset is tested alone first; otherwise a huge offset plus the length could wrap around
    // to a small sum and pass.
    if (offset > kMaxBuiltStringBytes || offset + bytes.size() > kMaxBuiltStringBytes) return std::nullopt;
    std::string result = view ? view->to_string() : std::string();
    // Only ever grows the string. Writing "xy" at offset 5 of "abc" gives 7 bytes, with zero bytes
    // at positions 3 and 4; a write inside the string keeps its tail.
    if (result.size() < offset + bytes.size()) result.resize(offset + bytes.size(), '\0');
    std::memcpy(result.data() + offset, bytes.data(), bytes.size());
    if (!string_value_fits(result, keyspace_.string_encoding(), StringCompressionMode::allow)) {
        return std::nullopt;
    }
    store_string(key, result);
    fire_key_changed(key);
    return result.size();
}

std::optional<long long> Store::incr_by(std::string_view key, long long delta) {
    // Without a stored string the count starts from 0, so the result is delta itself.
    long long result = delta;
    if (auto view = string_of(key)) {
        const auto old = parse_stored_i64(view->to_string());
        if (!old) return std::nullopt;
        if (__builtin_add_overflow(*old, delta, &result)) return std::nullopt;
    }
    store_string(key, decimal(result));
    fire_key_changed(key);
    return result;
}

std::optional<long long> Store::incr_expire(std::string_view key, unsigned long when_ms,
                                            unsigned long now_ms) {
    const auto value = incr_by(key, 1);
    if (!value) return std::nullopt;
    // Only the step that brings the counter to 1 sets the deadline, so later increments do not
    // push it back.
    if (*value == 1) expire_at_ms(key, when_ms, now_ms, 0);
    return value;
}

std::optional<long long> Store::incr_bound(std::string_view key, long long delta, long long bound) {
    // Summed in 128 bits, so no pair of operands can overflow before the two limits are tested.
    __int128 sum = delta;
    if (auto view = string_of(key)) {
        const auto old = parse_stored_i64(view->to_string());
        if (!old) return std::nullopt;
        sum = static_cast<__int128>(*old) + delta;
    }
    // Exceeding the bound answers -1 and stores nothing; reaching it exactly is allowed. As bound
    // is itself a long long, passing this test also proves that the sum fits at the top.
    if (sum > bound) return -1;
    if (sum < std::numeric_limits<long long>::min()) return std::nullopt;
    const long long result = static_cast<long long>(sum);
    store_string(key, decimal(result));
    fire_key_changed(key);
    return result;
}

std::optional<long long> Store::decr_positive(std::string_view key) {
    const auto view = string_of(key);
    if (!view) {
        // An absent key, or one of another type, has no positive counter to take from.
        return -1;
    }
    const auto old = parse_stored_i64(view->to_string());
    if (!old) return std::nullopt;
    // Stops the counter at 0: 1 becomes 0, and a further call changes nothing.
    if (*old < 1) return -1;
    const long long result = *old - 1;
    store_string(key, decimal(result));
    fire_key_changed(key);
    return result;
}

std::optional<std::string> Store::incr_by_float(std::string_view key, double delta) {
    double old = 0;
    if (auto view = string_of(key)) {
        const auto parsed = parse_double(view->to_string());
        if (!parsed) return std::nullopt;
        old = *parsed;
    }
    const double sum = old + delta;
    // Two finite operands can still add up to infinity, which has no plain text form.
    if (!std::isfinite(sum)) return std::nullopt;
    std::string text = plain_double_text(sum);
    store_string(key, text);
    fire_key_changed(key);
    return text;
}

bool Store::compare_and_set(std::string_view key, std::string_view expected, std::string_view value) {
    const auto view = string_of(key);
    // A missing string matches nothing, not even an empty expected value. On a match the new value
    // keeps the existing expiry.
    if (!view || !view->equals(expected)) return false;
    store_string(key, value);
    fire_key_changed(key);
    return true;
}

bool Store::compare_and_delete(std::string_view key, std::string_view expected) {
    const auto view = string_of(key);
    if (!view || !view->equals(expected)) return false;
    return erase_key(key);
}

ClaimResult Store::claim(std::string_view key, std::string_view other_key, std::string_view value,
                         unsigned long when_ms, unsigned long now_ms) {
    ClaimResult result;
    // set_nx does not look at the time, so an expired holder has to go first or it would still
    // block the claim.
    purge_if_expired(key, now_ms);
    if (set_nx(key, value)) {
        expire_at_ms(key, when_ms, now_ms, 0);
        result.claimed = true;
        return result;
    }
    // The claim was lost, so the caller gets what other_key holds. If that key is absent, neither
    // value nor wrong_type is set.
    purge_if_expired(other_key, now_ms);
    if (const auto type = type_of(other_key)) {
        if (*type != KeyType::string) {
            result.wrong_type = true;
        } else {
            result.value = string_of(other_key)->to_string();
        }
    }
    return result;
}

}  // namespace skelda::core
