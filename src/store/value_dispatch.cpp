#include "store/value_dispatch.h"

#include <cstring>
#include <stdexcept>

namespace skelda::core {

namespace {

[[noreturn]] void unsupported(KeyType type) {
    throw std::logic_error(std::string("value type not available in this build: ") +
                           std::string(value_type_name(type)));
}

}  // namespace

std::string_view value_type_name(KeyType type) {
    switch (type) {
        case KeyType::string: return "string";
        case KeyType::zset: return "zset";
        case KeyType::hash: return "hash";
        case KeyType::list: return "list";
        case KeyType::set: return "set";
        case KeyType::array: return "array";
        case KeyType::packed_zset: return "zset";
    }
    return "none";
}

std::string_view value_type_name_or_none(std::uint8_t type) {
    return type < kKeyTypeCount ? value_type_name(static_cast<KeyType>(type)) : "none";
}

namespace detail {

void destroy_value(KeyType type, KeyObjectSlot& slot) noexcept {
    switch (type) {
        case KeyType::string: break;  // nothing owned; the tail is counted dead by the keyspace
        case KeyType::zset:
        case KeyType::hash:
        case KeyType::list:
        case KeyType::set:
        case KeyType::array:
        case KeyType::packed_zset:
            // Their value forms plug in here; no such value can be stored yet.
            break;
    }
    std::memset(slot.bytes, 0, sizeof slot.bytes);
}

void relocate_value(KeyType type, KeyObjectSlot& to, KeyObjectSlot& from) noexcept {
    switch (type) {
        case KeyType::string:
        case KeyType::list:
        case KeyType::set:
        case KeyType::array:
        case KeyType::packed_zset:
            // Inline bytes or one owning pointer: a byte move, then `from` holds nothing.
            std::memcpy(to.bytes, from.bytes, sizeof to.bytes);
            std::memset(from.bytes, 0, sizeof from.bytes);
            break;
        case KeyType::zset:
        case KeyType::hash:
            // Inline objects with their own move; byte move until their types plug in.
            std::memcpy(to.bytes, from.bytes, sizeof to.bytes);
            std::memset(from.bytes, 0, sizeof from.bytes);
            break;
    }
}

std::uint64_t value_memory_bytes(KeyType type, const KeyObjectSlot&) noexcept {
    switch (type) {
        case KeyType::string: return 0;
        default: return 0;
    }
}

std::uint64_t value_reclaimable_bytes(KeyType type, const KeyObjectSlot&) noexcept {
    switch (type) {
        case KeyType::string: return 0;
        default: return 0;
    }
}

void copy_value(KeyType type, const Keyspace&, const KeyObjectSlot&, KeyObjectSlot& to) {
    std::memset(to.bytes, 0, sizeof to.bytes);
    unsupported(type);
}

bool value_is_empty(KeyType type, const KeyObjectSlot&) noexcept {
    switch (type) {
        case KeyType::string: return false;
        default: return false;
    }
}

}  // namespace detail
}  // namespace skelda::core
