#pragma once
// Large stored bytes that a reply sends from where they lie instead of copying them into the
// output string.
//
// A reference stands for `size` bytes at `data` that go out just before output byte `at` (the
// output's length when the reference was added). It holds one more owner of the page block the
// bytes lie in, so whatever happens to the value before the socket takes them (overwritten,
// deleted, expired, the keyspace flushed, the arena compacted), the block and its bytes stay as
// they were: the store never writes into a block someone else also holds. The writer takes them
// in output order: output bytes before `at`, the referenced bytes, then the output from `at` on.
//
// Only an owner that writes its output to a plain socket turns references on (`output` set);
// TLS and ring sessions leave it null, and every handler then copies as before.
//
// Invariants (checked by EndpointSession::check_invariants):
//   (1) the `at` values are non-decreasing and each lies strictly inside a recorded reply (a
//       handler always writes the frame's end after a reference);
//   (2) next <= items.size(); written < items[next].size when next < items.size();
//   (3) unwritten_bytes is the sum of the sizes of items[next..] less `written`.

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/page_block.h"

namespace skelda::core {

// Replies whose stored bytes reach this size are sent by reference; smaller ones are copied,
// which costs less than a gathered piece and a block reference.
inline constexpr std::uint64_t kReferencedReplyBytes = 16384;

struct ReplyReference {
    std::uint64_t at = 0;
    const char* data = nullptr;
    std::uint64_t size = 0;
    PageBlock pin;
};

struct ReplyReferences {
    std::string* output = nullptr;  // the one output string these references belong to
    std::vector<ReplyReference> items;
    std::size_t next = 0;             // first reference not wholly written
    std::uint64_t written = 0;        // bytes of items[next] already written
    std::uint64_t unwritten_bytes = 0;

    // Whether a handler appending to `out` may add references.
    bool accepts(const std::string& out) const noexcept { return output == &out; }
    bool pending() const noexcept { return next < items.size(); }

    void add(const char* data, std::uint64_t size, const PageBlock& pin) {
        items.push_back(ReplyReference{output->size(), data, size, pin});
        unwritten_bytes += size;
    }
    // Drops the references of output that was cut back to `length` (a command that failed).
    void cut_back(std::uint64_t length) noexcept {
        while (items.size() > next && items.back().at >= length) {
            unwritten_bytes -= items.back().size;
            items.pop_back();
        }
    }
    // Everything written or dropped: the blocks go back to their owners.
    void clear() noexcept {
        items.clear();
        next = 0;
        written = 0;
        unwritten_bytes = 0;
    }
};

}  // namespace skelda::core
