#pragma once
// The replication identity a Store's data carries: the history it follows and how far.

#include <array>
#include <cstdint>
#include <string>

namespace skelda::core {

// 16 random bytes naming one replication history; all zero means none.
struct ReplicationId {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const ReplicationId&, const ReplicationId&) = default;

    bool empty() const noexcept {
        for (const std::uint8_t b : bytes) {
            if (b != 0) return false;
        }
        return true;
    }
    // 32 lower-case hex digits, byte 0 first, high nibble first.
    std::string hex() const {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string text(32, '0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            text[2 * i] = kDigits[bytes[i] >> 4];
            text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
        }
        return text;
    }
};

// The history a Store's data follows: `id` names it, `offset` counts its mutations applied here,
// `kafka_offset` is the last Kafka offset acknowledged (-1 none). Without `present` the data
// follows no history yet (a follower then adopts its upstream's).
//
// `digest` tells two histories of one lineage apart where their offsets agree: every completed
// batch folds its last offset and the token of the process that wrote it into the digest, so a
// leader restarted from an older snapshot that writes up to the same offset again reaches
// another digest. Without `digest_known` (data saved before the digest existed, or followed from
// an upstream that had none) nothing can be told from it.
struct ReplicationIdentity {
    ReplicationId id{};
    std::uint64_t offset = 0;
    std::int64_t kafka_offset = -1;
    bool present = false;
    std::uint64_t digest = 0;
    bool digest_known = false;
    friend bool operator==(const ReplicationIdentity&, const ReplicationIdentity&) = default;
};

// A fresh random id (libsodium's generator, initialised once per process); throws
// std::runtime_error "libsodium initialization failed" when that initialisation failed.
ReplicationId make_replication_id();
// A fresh random writer token (see Store::replication_writer); throws as make_replication_id.
std::uint64_t make_replication_writer();

// The digest after a batch ending at `last_offset`, written by `writer`, on top of `digest`.
std::uint64_t fold_replication_digest(std::uint64_t digest, std::uint64_t writer,
                                      std::uint64_t last_offset) noexcept;

}  // namespace skelda::core
