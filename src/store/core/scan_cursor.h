#pragma once
// The cursor of a scan over dense positions 0 .. n-1 (key ids, member ids, blob indexes).
//
// A scan walks the positions from the top down. Cursor 0 starts at the top; any other cursor c
// resumes below c (at most n). Each step takes a window just below where the last one stopped and
// returns the window's lowest position as the next cursor, 0 once position 0 was taken.
//
// Walking downwards is what keeps a scan complete under writes between its steps: a removal that
// moves the last element into the freed place, or that closes the gap by moving every later
// element one place down, only moves elements the scan has already passed (they may be returned
// again) into places it will still visit; an append lands above the cursor. So an element present
// for the whole scan is returned at least once, and a cursor beyond a set that shrank meanwhile
// still covers everything below it.

#include <algorithm>
#include <cstdint>

namespace skelda::core {

struct ScanWindow {
    std::uint64_t first = 0;  // lowest position of the step
    std::uint64_t end = 0;    // one past the highest; first == end when there is nothing to visit
    std::uint64_t next() const noexcept { return first; }
};

// The positions one step of `count` (0 means 10) visits from `cursor` over n positions.
inline ScanWindow descending_scan_window(std::uint64_t cursor, std::uint64_t n,
                                         std::uint64_t count) noexcept {
    const std::uint64_t top = cursor == 0 ? n : std::min(cursor, n);
    if (count == 0) count = 10;
    return ScanWindow{top - std::min(count, top), top};
}

// Where a scan with `cursor` resumes over n positions: it visits top-1, top-2, ... down to 0.
inline std::uint64_t descending_scan_top(std::uint64_t cursor, std::uint64_t n) noexcept {
    return cursor == 0 ? n : std::min(cursor, n);
}

}  // namespace skelda::core
