#pragma once
// A log line that peers can provoke at will (a failed accept, a refused binary preamble) is
// written at most once per interval; the next one written says how many were held back, so a
// flood costs one line a second and the count stays exact.

#include <cstdint>
#include <string>

namespace skelda::core {

class LogRateLimit {
public:
    static constexpr std::int64_t kDefaultIntervalMs = 1000;

    explicit LogRateLimit(std::int64_t interval_ms = kDefaultIntervalMs) : interval_ms_(interval_ms) {}

    // Whether a line may be written at `now_ms` (a steady clock); a caller builds its line only
    // then, so a held-back one costs nothing, and ends it with held_back_note().
    bool admit(std::int64_t now_ms) noexcept {
        if (now_ms < next_ms_) {
            ++held_back_;
            return false;
        }
        next_ms_ = now_ms + interval_ms_;
        return true;
    }
    // The count of the lines held back since the last one written, as the admitted line's tail
    // (empty when none were); the count starts again.
    std::string held_back_note() {
        std::string note;
        if (held_back_ != 0) note = " (" + std::to_string(held_back_) + " more since the last report)";
        held_back_ = 0;
        return note;
    }

private:
    std::int64_t interval_ms_;
    std::int64_t next_ms_ = 0;
    std::uint64_t held_back_ = 0;
};

}  // namespace skelda::core
