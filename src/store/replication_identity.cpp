#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "foundation/swiss_table.h"
#include "store/replication_identity.h"

namespace skelda::core {

ReplicationId make_replication_id() {
    // sodium_init is idempotent but not free; its first result decides for the whole process.
    static const int initialized = sodium_init();
    if (initialized < 0) throw std::runtime_error("libsodium initialization failed");
    ReplicationId id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    return id;
}

std::uint64_t make_replication_writer() {
    const ReplicationId bytes = make_replication_id();
    std::uint64_t writer = 0;
    std::memcpy(&writer, bytes.bytes.data(), sizeof writer);
    return writer;
}

std::uint64_t fold_replication_digest(std::uint64_t digest, std::uint64_t writer,
                                      std::uint64_t last_offset) noexcept {
    // Two rounds of the splitmix64 finaliser: every input bit reaches every output bit, and a
    // different writer or offset gives another digest but for chance.
    const std::uint64_t h = detail::mix_hash64(digest ^ (writer * 0x9e3779b97f4a7c15ull));
    return detail::mix_hash64(h ^ (last_offset + 0x9e3779b97f4a7c15ull));
}

}  // namespace skelda::core
