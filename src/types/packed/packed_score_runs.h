#pragma once
// PackedScoreRuns: the sorted base of a score-RLE leaf of the packed tree.
//
// Keys and scores are stored apart: `members[i]` is the key of base entry i, and `score_tokens`
// holds the base's scores cut into maximal runs of equal scores. A run of fewer than
// kMinRunLength entries is stored as one plain word per entry (the score's bit pattern); a longer
// run is one three-word token: kRunMarker, the run length as an unsigned integer, the score. A
// decoder recognises a token by its first word being any NaN: no stored score is NaN (and zero is
// always +0), so equal scores have equal bit patterns and a NaN word can only be a marker.
//
// `checkpoints[k]` is (E << 16) | W for the block of entries 32k .. 32k + 31: W is the word position
// of the token covering entry 32k and E the first entry that token covers. Random access decodes at
// most one block's tokens from there; whole-leaf readers decode sequentially with a Cursor.
//
// Invariants (of a leaf in use; the tree checks them):
//   (1) members.size() is the base length; members.capacity() is N for the leaf's whole life.
//   (2) score_tokens is exactly the encoding of the base scores by the run rule above, and
//       `compressed` is 1 exactly when it holds fewer words than the base has entries.
//   (3) the checkpoint of every block that starts below the base length is as described.
//   (4) `pending` holds the leaf's pending entries ordered by key (new scores or NaN tombstones).
//
// Memory: `encode` writes within capacities the caller reserved and never allocates;
// `maybe_shrink` allocates a smaller token array and gives up quietly when the budget refuses.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <vector>

#include "foundation/memory_resource.h"

namespace skelda::core::detail {

template <class Entry, std::size_t N>
struct PackedScoreRuns {
    using Score = decltype(Entry::score);
    using Key = decltype(Entry::key);
    using ScoreWord = std::conditional_t<sizeof(Score) == 4, std::uint32_t, std::uint64_t>;
    static_assert(sizeof(ScoreWord) == sizeof(Score));
    static_assert(N <= 0xFFFF, "checkpoint halves are 16-bit");

    static constexpr std::size_t kMinRunLength = 4;
    static constexpr std::size_t kCheckpointBlock = 32;
    static constexpr std::size_t kCheckpointWords = (N + kCheckpointBlock - 1) / kCheckpointBlock;
    static constexpr ScoreWord kRunMarker =
        sizeof(Score) == 4 ? ScoreWord{0x7fc00000U} : static_cast<ScoreWord>(0x7ff8000000000000ULL);

    std::vector<Key> members;
    std::vector<ScoreWord> score_tokens;
    std::vector<Entry> pending;
    std::array<std::uint32_t, kCheckpointWords> checkpoints{};
    std::uint8_t compressed = 0;

    static ScoreWord word_of(Score s) noexcept { return std::bit_cast<ScoreWord>(s); }
    static Score score_of(ScoreWord w) noexcept { return std::bit_cast<Score>(w); }
    static bool is_marker(ScoreWord w) noexcept {
        const Score s = score_of(w);
        return s != s;
    }

    // Words the run rule needs for the ascending entries e[0 .. n).
    static std::size_t token_count(const Entry* e, std::size_t n) noexcept {
        std::size_t words = 0;
        std::size_t i = 0;
        while (i < n) {
            std::size_t j = i + 1;
            while (j < n && e[j].score == e[i].score) ++j;
            words += std::min<std::size_t>(j - i, 3);
            i = j;
        }
        return words;
    }

    // Makes e[0 .. n) the whole base. Requires members.capacity() >= n and score_tokens.capacity()
    // >= token_count(e, n); leaves `pending` alone.
    void encode(const Entry* e, std::size_t n) noexcept {
        const std::size_t words = token_count(e, n);
        members.resize(n);
        score_tokens.resize(words);
        compressed = words < n ? 1 : 0;
        std::size_t c = 0;
        std::size_t i = 0;
        while (i < n) {
            std::size_t j = i + 1;
            while (j < n && e[j].score == e[i].score) ++j;
            const std::size_t d = j - i;
            for (std::size_t t = i; t < j; ++t) members[t] = e[t].key;
            if (d < kMinRunLength) {
                for (std::size_t t = i; t < j; ++t) {
                    score_tokens[c + (t - i)] = word_of(e[t].score);
                    if (t % kCheckpointBlock == 0) {
                        checkpoints[t / kCheckpointBlock] =
                            static_cast<std::uint32_t>((t << 16) | (c + t - i));
                    }
                }
                c += d;
            } else {
                for (std::size_t m = (i + kCheckpointBlock - 1) / kCheckpointBlock * kCheckpointBlock; m < j;
                     m += kCheckpointBlock) {
                    checkpoints[m / kCheckpointBlock] = static_cast<std::uint32_t>((i << 16) | c);
                }
                score_tokens[c] = kRunMarker;
                score_tokens[c + 1] = static_cast<ScoreWord>(d);
                score_tokens[c + 2] = word_of(e[i].score);
                c += 3;
            }
            i = j;
        }
    }

    // Base entry i (superseded or not). Requires i < members.size().
    Entry entry(std::size_t i) const noexcept {
        Entry out;
        out.key = members[i];
        if (compressed == 0) {
            out.score = score_of(score_tokens[i]);
            return out;
        }
        const std::uint32_t checkpoint = checkpoints[i / kCheckpointBlock];
        std::size_t first = checkpoint >> 16;
        std::size_t word = checkpoint & 0xFFFF;
        for (;;) {
            const ScoreWord w = score_tokens[word];
            if (!is_marker(w)) {
                if (first == i) {
                    out.score = score_of(w);
                    return out;
                }
                ++first;
                ++word;
            } else {
                first += static_cast<std::size_t>(score_tokens[word + 1]);
                if (i < first) {
                    out.score = score_of(score_tokens[word + 2]);
                    return out;
                }
                word += 3;
            }
        }
    }

    // Forward-only decoder of base scores for readers that visit ascending positions.
    class Cursor {
    public:
        explicit Cursor(const PackedScoreRuns& runs) noexcept : runs_(runs) {}
        Score score_at(std::size_t t) noexcept {
            if (runs_.compressed == 0) return score_of(runs_.score_tokens[t]);
            while (t >= covered_) {
                const ScoreWord w = runs_.score_tokens[word_];
                if (!is_marker(w)) {
                    current_ = score_of(w);
                    covered_ += 1;
                    word_ += 1;
                } else {
                    current_ = score_of(runs_.score_tokens[word_ + 2]);
                    covered_ += static_cast<std::size_t>(runs_.score_tokens[word_ + 1]);
                    word_ += 3;
                }
            }
            return current_;
        }

    private:
        const PackedScoreRuns& runs_;
        std::size_t covered_ = 0;
        std::size_t word_ = 0;
        Score current_{};
    };

    // Gives back token capacity beyond the words held plus `n` more (at most N), when more than
    // half the capacity would otherwise stay empty. A refused allocation keeps the old array.
    void maybe_shrink(std::size_t n) noexcept {
        const std::size_t target = std::min(n + score_tokens.size(), N);
        if (target >= score_tokens.capacity() / 2) return;
        std::vector<ScoreWord> smaller;
        try {
            reserve_memory_vector(smaller, target);
        } catch (const std::bad_alloc&) {
            return;
        }
        smaller.assign(score_tokens.begin(), score_tokens.end());
        score_tokens.swap(smaller);
    }
};

}  // namespace skelda::core::detail
