#include "command/command_table.h"

#include <string>

#include "command/command_name_hash.h"
#include "command/command_rows.h"
#include "command/command_table_names.h"
#include "foundation/ascii.h"

// The command-name lookup: the slots and lengths of the perfect hash are placed
// at compile time from the names of command_table_names.h and the association
// values of command_name_hash.h (written by scripts/gen-command-name-hash).

namespace skelda::core {

namespace {

using detail::kCommandNameList;

// The key positions ascend, so the first one past the name ends the sum. `values` maps a byte to
// its association value: the generator's table for upper-case names, or the folded one below,
// which gives a lower-case letter its capital's value, for names in any letter case.
constexpr unsigned name_hash_with(const std::array<std::uint16_t, 256>& values, const char* text,
                                  std::size_t length) {
    const auto value = [&values, text](std::size_t position) {
        return static_cast<unsigned>(values[static_cast<unsigned char>(text[position])]);
    };
    unsigned h = static_cast<unsigned>(length);
    for (std::size_t position : detail::kCommandNameKeyPositions) {
        if (position >= length) break;
        h += value(position);
    }
    return h + value(length - 1);
}

constexpr unsigned name_hash(const char* text, std::size_t length) {
    return name_hash_with(detail::kCommandNameAssoValues, text, length);
}

constexpr std::array<std::uint16_t, 256> fold_association_values() {
    std::array<std::uint16_t, 256> folded{};
    for (std::size_t c = 0; c < 256; ++c) {
        const char upper = ascii_upper(static_cast<char>(c));
        folded[c] = detail::kCommandNameAssoValues[static_cast<unsigned char>(upper)];
    }
    return folded;
}
constexpr std::array<std::uint16_t, 256> kFoldedAssoValues = fold_association_values();

struct Placement {
    std::array<CommandTableEntry, CommandDispatch::kSlotCount> slots{};
    std::array<std::uint8_t, CommandDispatch::kSlotCount> lengths{};
    bool perfect = true;
};

constexpr Placement place_names() {
    Placement placement;
    for (const CommandName& name : kCommandNameList) {
        const unsigned slot = name_hash(name.text, name.length);
        if (slot >= CommandDispatch::kSlotCount || placement.lengths[slot] != 0) {
            placement.perfect = false;
            continue;
        }
        placement.slots[slot] = {std::string_view(name.text, name.length), name.type};
        placement.lengths[slot] = name.length;
    }
    return placement;
}

constexpr Placement kPlacement = place_names();
static_assert(kPlacement.perfect, "two command names share a slot: run scripts/gen-command-name-hash");

constexpr bool lengths_match_names() {
    for (const CommandName& name : kCommandNameList) {
        if (std::char_traits<char>::length(name.text) != name.length) return false;
        if (name.length < CommandDispatch::kMinWordLength || name.length > CommandDispatch::kMaxWordLength)
            return false;
    }
    return true;
}
static_assert(lengths_match_names(),
              "a command name's length is wrong or outside kMinWordLength..kMaxWordLength");

}  // namespace

const std::array<CommandName, kCommandNameCount> kCommandNames = kCommandNameList;
const std::array<std::uint16_t, 256> CommandDispatch::asso_values = detail::kCommandNameAssoValues;
const std::array<std::uint8_t, CommandDispatch::kSlotCount> CommandDispatch::lengthtable = kPlacement.lengths;
const std::array<CommandTableEntry, CommandDispatch::kSlotCount> CommandDispatch::wordlist = kPlacement.slots;

}  // namespace skelda::core

// ---- lookup and predicates -------------------------------------------------

namespace skelda::core {
namespace {

bool prefix_matches_ci(std::string_view name, const char* prefix, std::size_t length) {
    return starts_with_ascii_ci(name, std::string_view(prefix, length));
}

}  // namespace

const std::array<PackedZSetPrefix, 6> kPackedZSetPrefixes = {{
    {28, "SKELDA.PACKED_INT32_FLOAT32.", 1},
    {28, "SKELDA.PACKED_INT32_FLOAT64.", 2},
    {28, "SKELDA.PACKED_INT64_FLOAT32.", 3},
    {28, "SKELDA.PACKED_INT64_FLOAT64.", 4},
    {27, "SKELDA.PACKED_UUID_FLOAT32.", 5},
    {27, "SKELDA.PACKED_UUID_FLOAT64.", 6},
}};

const std::array<std::string_view, 20> kPackedZSetCommandSuffixes = {{
    "ZADD",          "ZINCRBY",          "ZCARD",           "ZCOUNT",      "ZRANGE",
    "ZRANGEBYSCORE", "ZREVRANGEBYSCORE", "ZRANK",           "ZREVRANGE",   "ZREVRANK",
    "ZREM",          "ZREMRANGEBYSCORE", "ZREMRANGEBYRANK", "ZINTERSTORE", "ZUNIONSTORE",
    "ZMSCORE",       "ZPOPMIN",          "ZPOPMAX",         "ZSCAN",       "ZSCORE",
}};

unsigned CommandDispatch::hash(const char* text, std::size_t length) { return name_hash(text, length); }

namespace {

// The one probe of the perfect hash. With `fold` the name may be in any letter case: it is hashed
// with the folded values and compared after folding, so its slot is the one its upper-case form
// hashes to, without making that form first.
template <bool fold>
const CommandTableEntry* find_entry(const char* text, std::size_t length) {
    if (length < CommandDispatch::kMinWordLength || length > CommandDispatch::kMaxWordLength) return nullptr;
    const unsigned key =
        name_hash_with(fold ? kFoldedAssoValues : detail::kCommandNameAssoValues, text, length);
    if (key > CommandDispatch::kMaxHashValue || CommandDispatch::lengthtable[key] != length) return nullptr;
    const CommandTableEntry& entry = CommandDispatch::wordlist[key];
    for (std::size_t i = 0; i < length; ++i) {
        if (entry.name[i] != (fold ? ascii_upper(text[i]) : text[i])) return nullptr;
    }
    return &entry;
}

}  // namespace

const CommandTableEntry* CommandDispatch::lookup(const char* text, std::size_t length) {
    return find_entry<false>(text, length);
}

std::optional<PackedZSetName> packed_zset_command_name(std::string_view name) {
    // Every prefix starts "SKELDA.PACKED_"; a quick reject keeps plain names cheap.
    if (name.size() <= 27 || ascii_upper(name[0]) != 'S') return std::nullopt;
    for (const PackedZSetPrefix& prefix : kPackedZSetPrefixes) {
        if (name.size() > prefix.length && prefix_matches_ci(name, prefix.text, prefix.length)) {
            return PackedZSetName{static_cast<PackedZSetKind>(prefix.kind), name.substr(prefix.length)};
        }
    }
    return std::nullopt;
}

CommandType lookup_plain_command_type(std::string_view name) {
    const CommandTableEntry* entry = find_entry<true>(name.data(), name.size());
    return entry ? entry->type : CommandType::kUnknown;
}

CommandType lookup_command_type(std::string_view name) {
    if (std::optional<PackedZSetName> packed = packed_zset_command_name(name)) {
        CommandType type = lookup_plain_command_type(packed->rest);
        return command_row(type).has(command_flag::kPackedForm) ? type : CommandType::kUnknown;
    }
    return lookup_plain_command_type(name);
}

std::uint8_t implementation_selector(std::string_view name) {
    if (prefix_matches_ci(name, kRealTimePrefix.data(), kRealTimePrefix.size())) {
        return kImplementationRealTime;
    }
    if (prefix_matches_ci(name, kEfficientPrefix.data(), kEfficientPrefix.size()) ||
        prefix_matches_ci(name, kClassicPrefix.data(), kClassicPrefix.size())) {
        return kImplementationEfficient;
    }
    return kImplementationDefault;
}

}  // namespace skelda::core
