#include "replication/replication_mutations.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "command/command_rows.h"
#include "command/command_table.h"
#include "command/resp_reply_reader.h"
#include "command/resp_writer.h"
#include "command/zadd_options.h"
#include "foundation/ascii.h"
#include "foundation/memory.h"
#include "store/key_type.h"
#include "store/store.h"
#include "types/packed/packed_zset.h"
#include "types/zset/score_format.h"

namespace skelda::core {
namespace {

using T = CommandType;
using Mutations = std::vector<ReplicationMutation>;

// Whole-key rebuilds send the contents in commands of at most this many elements, so no
// replicated command approaches the request parser's element limit.
constexpr std::size_t kRebuildChunk = 256;

[[noreturn]] void spop_undecodable() {
    throw std::runtime_error(std::string(replication_text::kSpopUndecodable));
}

[[noreturn]] void not_replicable(const Command& command) {
    std::string text(replication_text::kPartialWriteNotReplicable);
    text.append(": ");
    text.append(command_type_name(command.type));
    throw std::runtime_error(text);
}

// Where the rules put what they produce. BuildSink keeps the mutations; CountSink only counts
// them, so a leader without replicas advances its offsets without allocating. Every rule runs
// the same code against either sink; the counting branches (`if constexpr (!Sink::kBuilds)`) skip only
// reads whose result cannot change the count.
class BuildSink {
public:
    static constexpr bool kBuilds = true;
    explicit BuildSink(Mutations& out) : out_(out) {}

    void emit(std::initializer_list<std::string_view> key, std::initializer_list<std::string_view> fields) {
        const std::span<const std::string_view> k(key.begin(), key.size());
        const std::span<const std::string_view> f(fields.begin(), fields.size());
        out_.push_back(ReplicationMutation{
            key.size() == 0 ? std::string() : make_replication_compaction_key(k), encode_resp2_command(f)});
    }
    // As emit, with a stored value as the last field, decoded straight into the payload.
    void emit_with_value(std::initializer_list<std::string_view> key,
                         std::initializer_list<std::string_view> fields, const EncodedStringView& value) {
        const std::span<const std::string_view> k(key.begin(), key.size());
        std::string payload;
        std::size_t size = value.stored_size() + 48;
        for (const std::string_view f : fields) size += f.size() + 16;
        payload.reserve(size);
        resp::append_array_header(payload, fields.size() + 1);
        for (const std::string_view f : fields) resp::append_bulk_string(payload, f);
        resp::append_bulk_string(payload, value);
        out_.push_back(ReplicationMutation{make_replication_compaction_key(k), std::move(payload)});
    }
    void emit_fields(std::span<const std::string_view> fields) {
        out_.push_back(ReplicationMutation{std::string(), encode_resp2_command(fields)});
    }
    bool empty() const { return out_.empty(); }
    void pop_back() { out_.pop_back(); }

private:
    Mutations& out_;
};

class CountSink {
public:
    static constexpr bool kBuilds = false;

    void emit(std::initializer_list<std::string_view>, std::initializer_list<std::string_view>) { ++count_; }
    void emit_with_value(std::initializer_list<std::string_view>, std::initializer_list<std::string_view>,
                         const EncodedStringView&) {
        ++count_;
    }
    void emit_fields(std::span<const std::string_view>) { ++count_; }
    void add(std::uint64_t n) { count_ += n; }
    bool empty() const { return count_ == 0; }
    void pop_back() { --count_; }
    std::uint64_t count() const { return count_; }

    // Set for a write that succeeded: a key it names holds the command's type or nothing (a key
    // of another type gets an error reply), so the item rules need not look the type up.
    bool settled = false;
    // Set for a SET or MSET answered OK: every key it names now holds a string.
    bool strings_written = false;

private:
    std::uint64_t count_ = 0;
};

std::string decimal(std::uint64_t v) { return std::to_string(v); }

// -2 missing, -1 no expiry, else the deadline; no lookup while no key has an expiry.
std::int64_t deadline_of(const Store& store, std::string_view key) {
    if (store.ttl().empty()) return store.type_of(key) ? -1 : -2;
    return store.expiretime_ms(key);
}

// ---- item states ---------------------------------------------------------------------------

template <class Sink>
void append_current_ttl(const Store& store, std::string_view key, Sink& out) {
    const std::int64_t deadline = deadline_of(store, key);
    if (deadline == -2) {
        out.emit({"TTL", key}, {"DEL", key});
    } else if (deadline == -1) {
        out.emit({"TTL", key}, {"PERSIST", key});
    } else {
        const std::string t = decimal(static_cast<std::uint64_t>(deadline));
        out.emit({"TTL", key}, {"PEXPIREAT", key, t});
    }
}

// The deadline of a key just rebuilt (a rebuilt key has none until told).
template <class Sink>
void append_deadline_if_any(const Store& store, std::string_view key, Sink& out) {
    if (!store.ttl().empty() && store.expiretime_ms(key) >= 0) append_current_ttl(store, key, out);
}

template <class Sink>
void append_current_string(const Store& store, std::string_view key, Sink& out) {
    if constexpr (!Sink::kBuilds) {
        if (out.strings_written) {
            out.add(1);
            append_deadline_if_any(store, key, out);
            return;
        }
    }
    const std::optional<EncodedStringView> value = store.get(key);
    if (!value) {
        // Another type: the string write did not land, and its value is not ours to delete.
        if (store.type_of(key)) return;
        out.emit({"SET", key}, {"DEL", key});
        return;
    }
    out.emit_with_value({"SET", key}, {"SET", key}, *value);
    append_deadline_if_any(store, key, out);
}

template <class Sink>
void append_current_hash_field(const Store& store, std::string_view key, std::string_view field, Sink& out) {
    if constexpr (!Sink::kBuilds) {
        // A field is sent (set or deleted) unless the key holds another type.
        if (out.settled) {
            out.add(1);
            return;
        }
        const std::optional<KeyType> type = store.type_of(key);
        if (!type || *type == KeyType::hash) out.add(1);
        return;
    }
    const std::optional<EncodedStringView> value = store.hget(key, field);
    if (value) {
        out.emit_with_value({"HSET", key, field}, {"HSET", key, field}, *value);
        return;
    }
    const std::optional<KeyType> type = store.type_of(key);
    if (type && *type != KeyType::hash) return;
    out.emit({"HSET", key, field}, {"HDEL", key, field});
}

constexpr std::string_view kPackedKindNames[] = {
    "", "INT32_FLOAT32", "INT32_FLOAT64", "INT64_FLOAT32", "INT64_FLOAT64", "UUID_FLOAT32", "UUID_FLOAT64"};

std::string packed_name(PackedZSetKind kind, std::string_view suffix) {
    std::string name("SKELDA.PACKED_");
    name.append(kPackedKindNames[static_cast<std::uint8_t>(kind) % 7]);
    name.push_back('.');
    name.append(suffix);
    return name;
}

template <class Sink>
void append_current_zset_member(const Store& store, std::string_view key, std::string_view member,
                                Sink& out) {
    if constexpr (!Sink::kBuilds) {
        if (out.settled) {
            out.add(1);
            return;
        }
    }
    const std::optional<KeyType> type = store.type_of(key);
    if (type && *type != KeyType::zset && *type != KeyType::packed_zset) return;
    const std::optional<PackedZSetKind> kind =
        type == KeyType::packed_zset ? store.packed_zset_kind(key) : std::nullopt;
    // A text the packed kind cannot hold is no member on either side, and the follower refuses
    // a command naming it. A write stopped before it read its members leaves such texts here.
    if (kind && !PackedZSet::valid_member(*kind, member)) return;
    if constexpr (!Sink::kBuilds) {
        out.add(1);  // ZADD or ZREM, whatever the score
        return;
    }
    const std::optional<double> score = type ? store.zscore(key, member) : std::nullopt;
    // Names are short enough for the small-string buffer: no allocation for the standard form.
    if (!score) {
        const std::string name = kind ? packed_name(*kind, "ZREM") : std::string("ZREM");
        out.emit({"ZADD", key, member}, {name, key, member});
        return;
    }
    const std::string name = kind ? packed_name(*kind, "ZADD") : std::string("ZADD");
    std::array<char, 32> buffer;
    std::string_view text = score_format::try_format_finite_to_buffer(*score, buffer);
    std::string fallback;
    if (text.empty()) {
        fallback = format_score(*score);
        text = fallback;
    }
    out.emit({"ZADD", key, member}, {name, key, text, member});
}

template <class Sink>
void append_current_set_member(const Store& store, std::string_view key, std::string_view member, Sink& out) {
    if constexpr (!Sink::kBuilds) {
        if (out.settled) {
            out.add(1);
            return;
        }
    }
    const std::optional<KeyType> type = store.type_of(key);
    if (type && *type != KeyType::set) return;
    if constexpr (!Sink::kBuilds) {
        out.add(1);  // SADD or SREM
        return;
    }
    if (store.sismember(key, member)) {
        out.emit({"SADD", key, member}, {"SADD", key, member});
    } else {
        out.emit({"SADD", key, member}, {"SREM", key, member});
    }
}

// ---- whole keys (failed forwarded writes) -------------------------------------------------

// Collects owned fields and flushes them as commands of `head` + up to kRebuildChunk elements.
// `add` takes a maker of the field, called only when the sink keeps payloads.
template <class Sink>
class ChunkWriter {
public:
    ChunkWriter(Sink& out, std::vector<std::string> head, std::size_t element_width)
        : out_(out), head_(std::move(head)), width_(element_width) {}
    template <class Make>
    void add(Make&& make) {
        if constexpr (Sink::kBuilds) fields_.push_back(make());
        if (++held_ == kRebuildChunk * width_) flush();
    }
    void flush() {
        if (held_ == 0) return;
        held_ = 0;
        if constexpr (!Sink::kBuilds) {
            out_.add(1);
            return;
        }
        std::vector<std::string_view> views;
        views.reserve(head_.size() + fields_.size());
        for (const std::string& h : head_) views.push_back(h);
        for (const std::string& f : fields_) views.push_back(f);
        out_.emit_fields(views);
        fields_.clear();
    }

private:
    Sink& out_;
    std::vector<std::string> head_;
    std::size_t width_;
    std::size_t held_ = 0;
    std::vector<std::string> fields_;
};

// The list prefix of the command's name (kept so a rebuilt list takes the same form).
std::string list_prefix(std::string_view name) {
    for (const std::string_view p : {kPmaPrefix, kSegmentedPrefix}) {
        if (name.size() > p.size() && starts_with_ascii_ci(name, p)) return std::string(p);
    }
    return std::string();
}

template <class Sink>
void append_current_key(const Store& store, std::string_view key, const Command& command, Sink& out) {
    out.emit({"SET", key}, {"DEL", key});
    const std::optional<KeyType> type = store.type_of(key);
    if (!type) return;
    const std::string k(key);
    switch (*type) {
        case KeyType::string:
            out.pop_back();  // SET replaces the value whatever it was
            append_current_string(store, key, out);
            return;
        case KeyType::hash: {
            ChunkWriter<Sink> w(out, {"HSET", k}, 2);
            store.hash_for_each(key, [&](std::string_view field, const EncodedStringView& value) {
                w.add([&] { return std::string(field); });
                w.add([&] { return value.to_string(); });
            });
            w.flush();
            break;
        }
        case KeyType::list: {
            ChunkWriter<Sink> w(out, {list_prefix(command.name) + "RPUSH", k}, 1);
            store.lrange_for_each(
                key, 0, -1, [](std::uint64_t) {},
                [&](const EncodedStringView& v) { w.add([&] { return v.to_string(); }); });
            w.flush();
            break;
        }
        case KeyType::set: {
            ChunkWriter<Sink> w(out, {"SADD", k}, 1);
            store.smembers_for_each(
                key, [](std::uint64_t) {},
                [&](const EncodedStringView& v) { w.add([&] { return v.to_string(); }); });
            w.flush();
            break;
        }
        case KeyType::zset: {
            ChunkWriter<Sink> w(out, {"ZADD", k}, 2);
            store.for_each_zset_entry(key, [&](std::string_view member, double score) {
                w.add([&] { return format_score(score); });
                w.add([&] { return std::string(member); });
            });
            w.flush();
            break;
        }
        case KeyType::packed_zset: {
            const std::optional<PackedZSetKind> kind = store.packed_zset_kind(key);
            if (!kind) not_replicable(command);
            ChunkWriter<Sink> w(out, {packed_name(*kind, "ZADD"), k}, 2);
            store.for_each_packed_zset_entry(key, [&](std::string_view member, double score) {
                w.add([&] { return format_score(score); });
                w.add([&] { return std::string(member); });
            });
            w.flush();
            break;
        }
        default:
            // Arrays carry a reservation and an insert cursor that no write command restores.
            not_replicable(command);
    }
    append_deadline_if_any(store, key, out);
}

std::optional<std::uint64_t> parse_index(std::string_view text) {
    std::uint64_t v = 0;
    if (!detail::parse_u64_exact(text, v) ||
        v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return v;
}

template <class Sink>
void append_current_array_index(const Store& store, std::string_view key, std::uint64_t index,
                                const Command& command, Sink& out) {
    if constexpr (!Sink::kBuilds) {
        out.add(1);  // ARSET or ARDEL
        return;
    }
    const std::string i = decimal(index);
    const std::optional<EncodedStringView> value = store.arget(key, index);
    if (!value) {
        out.emit({"AR", key, i}, {"ARDEL", key, i});
        return;
    }
    const std::string text = value->to_string();
    const std::string_view name =
        command.implementation == kImplementationRealTime ? "SKELDA.RT.ARSET" : "ARSET";
    out.emit({"AR", key, i}, {name, key, i, text});
}

// A failed array write that changed the Store: the state of each index it names.
template <class Sink>
void append_failed_array_write(const Store& store, const Command& command, Sink& out) {
    const auto& a = command.args;
    if (a.empty()) return;
    const std::string_view key = a[0];
    const std::optional<KeyType> type = store.type_of(key);
    if (!type) {
        out.emit({"SET", key}, {"DEL", key});
        return;
    }
    if (*type != KeyType::array) return;
    std::vector<std::uint64_t> indexes;
    switch (command.type) {
        case T::kArset:
            if (a.size() >= 3) {
                const auto first = parse_index(a[1]);
                if (!first) return;
                for (std::uint64_t n = 0; n + 2 < a.size(); ++n) indexes.push_back(*first + n);
            }
            break;
        case T::kArmset:
            for (std::size_t i = 1; i + 1 < a.size(); i += 2) {
                if (const auto index = parse_index(a[i])) indexes.push_back(*index);
            }
            break;
        case T::kArdel:
            for (std::size_t i = 1; i < a.size(); ++i) {
                if (const auto index = parse_index(a[i])) indexes.push_back(*index);
            }
            break;
        default: not_replicable(command);
    }
    for (const std::uint64_t index : indexes) append_current_array_index(store, key, index, command, out);
}

// ---- replies ---------------------------------------------------------------------------------

bool response_is_zero(std::string_view reply) {
    return reply == ":0\r\n" || reply == "$-1\r\n" || reply == "_\r\n";
}

// Calls `visit` with each member of an SPOP reply (one bulk string, an array of them, or a
// null), in reply order; throws kSpopUndecodable for anything else, possibly after some visits.
template <class Visit>
void for_each_spop_member(std::string_view reply, Visit&& visit) {
    if (reply == "_\r\n" || reply == "$-1\r\n") return;
    resp::ReplyReader reader(reply);
    if (reader.at_end()) spop_undecodable();
    const resp::ReplyValue head = reader.next();
    if (!reader.well_formed()) spop_undecodable();
    if (head.type == '$' && head.kind == resp::ReplyKind::kBulk) {
        if (!reader.at_end()) spop_undecodable();
        visit(head.text);
        return;
    }
    if (head.type != '*' || head.kind != resp::ReplyKind::kArray) spop_undecodable();
    // Every element takes at least six bytes, so a count beyond that is a lie of the reply.
    if (static_cast<std::uint64_t>(head.number) > reply.size() / 6) spop_undecodable();
    for (std::int64_t i = 0; i < head.number; ++i) {
        if (reader.at_end()) spop_undecodable();
        const resp::ReplyValue member = reader.next();
        if (!reader.well_formed() || member.type != '$' || member.kind != resp::ReplyKind::kBulk) {
            spop_undecodable();
        }
        visit(member.text);
    }
    if (!reader.at_end()) spop_undecodable();
}

}  // namespace

namespace detail {

bool is_one_complete_reply(std::string_view reply) {
    resp::ReplyReader reader(reply);
    std::uint64_t pending = 1;
    while (pending > 0) {
        if (reader.at_end()) return false;
        const resp::ReplyValue value = reader.next();
        --pending;
        if (!reader.well_formed()) return false;
        switch (value.kind) {
            case resp::ReplyKind::kArray: pending += static_cast<std::uint64_t>(value.number); break;
            case resp::ReplyKind::kMap: pending += 2 * static_cast<std::uint64_t>(value.number); break;
            case resp::ReplyKind::kLine:
                // Of the other line types only doubles, booleans and big numbers are RESP.
                if (value.type != ',' && value.type != '#' && value.type != '(') return false;
                break;
            default: break;
        }
    }
    return reader.at_end();
}

bool proves_one_complete_reply(std::string_view reply) noexcept {
    const char* p = reply.data();
    const char* const end = p + reply.size();
    // Header numbers only in the reader's one-pass form; any other is left to the reader.
    std::int64_t number = 0;
    auto read_number = [&]() noexcept {
        const char* const after = resp::read_plain_number(p, end, number);
        if (after == nullptr) return false;
        p = after;
        return true;
    };
    // Every value still to come takes at least one byte: more of them than bytes left cannot
    // complete, and the bound keeps `pending` from overflowing.
    std::uint64_t pending = 1;
    auto add_pending = [&](std::uint64_t values) noexcept {
        const auto left = static_cast<std::uint64_t>(end - p);
        if (values > left || pending + values > left) return false;
        pending += values;
        return true;
    };
    while (pending > 0) {
        if (p == end) return false;
        const char type = *p++;
        --pending;
        switch (type) {
            case ':':
                if (!read_number()) return false;
                break;
            case '$':
            case '=':
            case '!': {
                if (!read_number()) return false;
                if (number < 0) break;  // null
                const auto length = static_cast<std::uint64_t>(number);
                if (length + 2 > static_cast<std::uint64_t>(end - p)) return false;
                p += length;
                if (p[0] != '\r' || p[1] != '\n') return false;
                p += 2;
                break;
            }
            case '*':
            case '~':
            case '>':
                if (!read_number()) return false;
                if (number >= 0 && !add_pending(static_cast<std::uint64_t>(number))) return false;
                break;
            case '%':
            case '|':
                if (!read_number() || number < 0) return false;
                if (!add_pending(2 * static_cast<std::uint64_t>(number))) return false;
                break;
            case '+':
            case '-':
            case '_':
            case ',':
            case '#':
            case '(': {
                // The line ends at the first CR LF; a lone CR is part of it.
                while (true) {
                    if (end - p < 2) return false;
                    if (p[0] == '\r' && p[1] == '\n') break;
                    ++p;
                }
                p += 2;
                break;
            }
            default: return false;
        }
    }
    return p == end;
}

}  // namespace detail

namespace {

// Calls `visit` with each key a forwarded write names (a failed one re-sends their whole state).
template <class Visit>
void for_each_forwarded_key(const Command& command, Visit&& visit) {
    const auto& a = command.args;
    if (a.empty()) return;
    switch (command.type) {
        case T::kLmove:
        case T::kRpoplpush:
        case T::kBlmove:
        case T::kSkeldaPmaLmove:
        case T::kSkeldaPmaRpoplpush:
        case T::kSkeldaPmaBlmove:
        case T::kSkeldaSegmentedLmove:
        case T::kSkeldaSegmentedRpoplpush:
        case T::kSkeldaSegmentedBlmove:
        case T::kSmove:
        case T::kRename:
        case T::kRenamenx:
        case T::kCopy:
            visit(a[0]);
            if (a.size() > 1) visit(a[1]);
            break;
        case T::kBlpop:
        case T::kBrpop:
        case T::kSkeldaPmaBlpop:
        case T::kSkeldaPmaBrpop:
        case T::kSkeldaSegmentedBlpop:
        case T::kSkeldaSegmentedBrpop:
            for (std::size_t i = 0; i + 1 < a.size(); ++i) visit(a[i]);
            break;
        case T::kLmpop:
        case T::kBlmpop:
        case T::kSkeldaPmaLmpop:
        case T::kSkeldaPmaBlmpop:
        case T::kSkeldaSegmentedLmpop:
        case T::kSkeldaSegmentedBlmpop:
            for (std::uint64_t i = 0; i < command.key_count && command.first_key_index + i < a.size(); ++i) {
                visit(a[command.first_key_index + i]);
            }
            break;
        default: visit(a[0]);
    }
}

template <class Sink>
void append_forwarded(const Command& command, Sink& out) {
    if constexpr (!Sink::kBuilds) {
        out.add(1);
        return;
    }
    std::vector<std::string_view> fields;
    fields.reserve(command.args.size() + 1);
    fields.push_back(command.name);
    fields.insert(fields.end(), command.args.begin(), command.args.end());
    out.emit_fields(fields);
}

// ---- the state-based rules -------------------------------------------------------------------

using Rule = ReplicationRule;

// The row's rule, with the array form's partial-write handling left to the caller.
Rule rule_of(T type) {
    const Rule rule = command_row(type).replication;
    return rule == Rule::kArrayForwarded || rule == Rule::kNone ? Rule::kForwarded : rule;
}

std::size_t minimum_arguments(Rule rule) {
    switch (rule) {
        case Rule::kForwarded:
        case Rule::kZwindow: return 0;
        case Rule::kMset:
        case Rule::kMsetUnlessZero:
        case Rule::kHsetnx:
        case Rule::kHashField:
        case Rule::kZadd: return 2;
        case Rule::kHset:
        case Rule::kZincrby: return 3;
        default: return 1;
    }
}

// Rules whose items live inside one collection key (argument 1). A follower decides by its own
// clock whether that key is due: when the leader wrote to it just before its deadline and the
// follower applies the write just after, the follower has already dropped the key and the write
// makes a new one. The key's deadline after the items puts that new key's deadline back (a
// deadline already passed deletes it), so both sides end without the key.
bool has_item_rule(Rule rule) {
    switch (rule) {
        case Rule::kHset:
        case Rule::kHsetnx:
        case Rule::kHashField:
        case Rule::kHdel:
        case Rule::kZadd:
        case Rule::kZincrby:
        case Rule::kZrem:
        case Rule::kSetMembers: return true;
        default: return false;
    }
}

// The item states of a state-based rule. `failed`: the reply does not tell what happened, so
// the rules that read it (no-change answers, SPOP's members) fall back to the named items.
template <class Sink>
void append_states(const Store& store, const Command& command, std::string_view reply, Rule rule, bool failed,
                   Sink& out) {
    const auto& a = command.args;
    switch (rule) {
        case Rule::kString: append_current_string(store, a[0], out); break;
        case Rule::kStringUnlessZero:
            if (failed || !response_is_zero(reply)) append_current_string(store, a[0], out);
            break;
        case Rule::kClaim:
            if (failed || reply == "$7\r\nCLAIMED\r\n") append_current_string(store, a[0], out);
            break;
        case Rule::kMsetUnlessZero:
            if (!failed && response_is_zero(reply)) break;
            [[fallthrough]];
        case Rule::kMset:
            for (std::size_t i = 0; i + 1 < a.size(); i += 2) append_current_string(store, a[i], out);
            break;
        case Rule::kDel:
            for (const std::string_view key : a) {
                // DEL only removes: a key still present after a failed DEL was not touched.
                if (failed && store.type_of(key)) continue;
                out.emit({"SET", key}, {"DEL", key});
            }
            break;
        case Rule::kTtl: append_current_ttl(store, a[0], out); break;
        case Rule::kZwindow:
            if (failed) {
                if (!a.empty()) append_current_key(store, a[0], command, out);
                break;
            }
            append_forwarded(command, out);
            if (!a.empty()) append_current_ttl(store, a[0], out);
            break;
        case Rule::kHset:
            for (std::size_t i = 1; i + 1 < a.size(); i += 2)
                append_current_hash_field(store, a[0], a[i], out);
            break;
        case Rule::kHsetnx:
            if (failed || !response_is_zero(reply)) append_current_hash_field(store, a[0], a[1], out);
            break;
        case Rule::kHashField: append_current_hash_field(store, a[0], a[1], out); break;
        case Rule::kHdel:
            for (std::size_t i = 1; i < a.size(); ++i) append_current_hash_field(store, a[0], a[i], out);
            break;
        case Rule::kZadd: {
            std::size_t i = 1;
            while (i < a.size() && detail::is_zadd_option_word(a[i])) ++i;
            for (; i + 1 < a.size(); i += 2) append_current_zset_member(store, a[0], a[i + 1], out);
            break;
        }
        case Rule::kZincrby: append_current_zset_member(store, a[0], a[2], out); break;
        case Rule::kZrem:
            for (std::size_t i = 1; i < a.size(); ++i) append_current_zset_member(store, a[0], a[i], out);
            break;
        case Rule::kSetMembers:
            for (std::size_t i = 1; i < a.size(); ++i) append_current_set_member(store, a[0], a[i], out);
            break;
        case Rule::kSpop:
            if (failed) {
                // Which members left is not known: send the set as it now is.
                append_current_key(store, a[0], command, out);
                break;
            }
            for_each_spop_member(
                reply, [&](std::string_view member) { append_current_set_member(store, a[0], member, out); });
            if (!out.empty()) append_deadline_if_any(store, a[0], out);  // see has_item_rule
            break;
        case Rule::kNone:
        case Rule::kForwarded:
        case Rule::kArrayForwarded: break;
    }
}

}  // namespace

std::vector<std::string_view> decode_spop_reply(std::string_view reply) {
    std::vector<std::string_view> members;
    for_each_spop_member(reply, [&](std::string_view member) { members.push_back(member); });
    return members;
}

namespace {

template <class Sink>
void replicate_into(const Store& store, const Command& command, std::string_view reply, Sink& out) {
    // The hook runs inside the command's charge scope, possibly while a MaxMemoryExceeded unwinds
    // it. What the builder reads (and the position caches a read may build) is replication's own
    // work: the ceiling that stopped the command must not stop its replication too.
    const detail::UnchargedScope uncharged;
    const bool failed = reply.empty() || reply.front() == '-';
    if (failed && !store.changed_since_write_start()) return;

    const bool packed = static_cast<std::uint8_t>(command.packed_kind) != 0;
    const Rule rule = packed ? Rule::kForwarded : rule_of(command.type);
    if (command.args.size() < minimum_arguments(rule)) return;

    if (rule != Rule::kForwarded) {
        if constexpr (!Sink::kBuilds) {
            out.settled = !failed && (has_item_rule(rule) || rule == Rule::kSpop);
            out.strings_written =
                !failed && (command.type == T::kSet || command.type == T::kMset) && reply == "+OK\r\n";
        }
        append_states(store, command, reply, rule, failed, out);
        if (has_item_rule(rule) && !out.empty()) append_deadline_if_any(store, command.args[0], out);
        return;
    }
    if (!failed && (detail::proves_one_complete_reply(reply) || detail::is_one_complete_reply(reply))) {
        append_forwarded(command, out);
        for_each_forwarded_key(command,
                               [&](std::string_view key) { append_deadline_if_any(store, key, out); });
        return;
    }
    // A forwarded write that stopped part-way (or whose reply was cut short): repeating it on the
    // follower could do more or less than it did here, so send the state it left instead.
    if (!store.changed_since_write_start()) return;
    if (packed) {
        switch (command.type) {
            case T::kZadd:
            case T::kZincrby:
            case T::kZrem: {
                const Rule member_rule = rule_of(command.type);
                if (command.args.size() >= minimum_arguments(member_rule)) {
                    append_states(store, command, reply, member_rule, true, out);
                }
                return;
            }
            default: break;
        }
    }
    if (command_row(command.type).replication == Rule::kArrayForwarded) {
        append_failed_array_write(store, command, out);
        return;
    }
    for_each_forwarded_key(command,
                           [&](std::string_view key) { append_current_key(store, key, command, out); });
}

}  // namespace

std::vector<ReplicationMutation> build_replication_mutations(const Store& store, const Command& command,
                                                             std::string_view reply) {
    Mutations out;
    BuildSink sink(out);
    replicate_into(store, command, reply, sink);
    return out;
}

std::uint64_t count_replication_mutations(const Store& store, const Command& command,
                                          std::string_view reply) {
    CountSink sink;
    replicate_into(store, command, reply, sink);
    return sink.count();
}

}  // namespace skelda::core
