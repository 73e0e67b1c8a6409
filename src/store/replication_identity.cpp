#include <sodium.h>

#include <stdexcept>

#include "store/store.h"

namespace skelda::core {

ReplicationId make_replication_id() {
    // sodium_init is idempotent but not free; its first result decides for the whole process.
    static const int initialized = sodium_init();
    if (initialized < 0) throw std::runtime_error("libsodium initialization failed");
    ReplicationId id;
    randombytes_buf(id.bytes.data(), id.bytes.size());
    return id;
}

}  // namespace skelda::core
