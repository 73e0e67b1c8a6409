#include "server/server_runtime.h"
#include "store/store.h"

namespace skelda::core::detail {

namespace {

// Any change to a key dirties its watchers and makes the next serve_ready pass retry every
// parked command (the registry keeps no key index).
void on_key_changed(void* user, std::string_view key) {
    auto* ctx = static_cast<StoreHookContext*>(user);
    ctx->watches->modified(key);
    ctx->blocked->keys_changed = true;
}

void on_keyspace_cleared(void* user) {
    auto* ctx = static_cast<StoreHookContext*>(user);
    ctx->watches->modified_all();
    ctx->blocked->keys_changed = true;
}

}  // namespace

void install_store_hooks(Store& store, StoreHookContext* context) {
    store.set_change_hooks({context, &on_key_changed, &on_keyspace_cleared});
}

void clear_store_hooks(Store& store) { store.set_change_hooks({}); }

}  // namespace skelda::core::detail
