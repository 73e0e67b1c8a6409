#include "sbe/sbe_dispatch.h"

#include <stdexcept>

#include "command/glob.h"
#include "foundation/memory.h"
#include "sbe/sbe_replies.h"
#include "sbe/sbe_texts.h"
#include "store/store.h"
#include "store/string_encoding.h"

namespace skelda::core {

using skelda_sbe::MessageDecoder;

namespace {

// Installs the Store's memory budget for one frame unless one for the same ceiling is active.
class FrameBudget {
public:
    explicit FrameBudget(Store& store) : previous_(detail::active_memory_budget) {
        if (previous_ == nullptr || previous_->ceiling != &store.memory_ceiling()) {
            own_.ceiling = &store.memory_ceiling();
            detail::active_memory_budget = &own_;
            installed_ = true;
        }
    }
    ~FrameBudget() {
        if (installed_) detail::active_memory_budget = previous_;
    }
    FrameBudget(const FrameBudget&) = delete;
    FrameBudget& operator=(const FrameBudget&) = delete;

private:
    detail::ActiveMemoryBudget* previous_;
    detail::ActiveMemoryBudget own_{};
    bool installed_ = false;
};

std::uint32_t frame_length(std::string_view input) {
    return skelda_sbe::load_le<std::uint32_t>(input.data());
}

// After a template failed: one ErrorReply unless it had already answered.
void answer_failure(std::string& out, std::size_t before, const char* what) {
    if (out.size() == before) sbe::reply_error(out, sbe_text::kErr, what);
}

}  // namespace

std::size_t sbe_dispatch_one(Store& store, std::string_view frame, std::string& out,
                             const CommandExecutionOptions& options) {
    if (frame.size() < 4) return 0;
    const std::uint32_t length = frame_length(frame);
    if (frame.size() - 4 < length) return 0;
    const std::size_t before = out.size();
    FrameBudget budget(store);
    try {
        if (length < skelda_sbe::kHeaderBytes)
            skelda_sbe::codec_error(skelda_sbe::codec_text::kFlyweightTooShort);
        sbe::handle(store, frame.data() + 4, length, out, options);
    } catch (const MaxMemoryExceeded&) {
        out.resize(before);
        sbe::reply_error(out, sbe_text::kOomCode, sbe_text::kOom);
    } catch (const std::exception& e) {
        answer_failure(out, before, e.what());
    }
    return std::size_t{length} + 4;
}

namespace sbe {

// ---- template sets -------------------------------------------------------------------------

namespace {

using K = KeyClass;
using namespace template_flag;

// One row per request template, in id order: the key class of its type pre-check and its flags.
// clang-format off
constexpr TemplateRow kTemplateRows[] = {
    {16, "Ping", K::kNone, 0},
    {17, "ZAdd", K::kInTemplate, kWrites},
    {18, "ZCard", K::kAnyZSet, kKeyFirst},
    {19, "ZScore", K::kAnyZSet, kKeyFirst},
    {20, "ZRank", K::kAnyZSet, kKeyFirst},
    {21, "ZRange", K::kAnyZSet, kKeyFirst},
    {22, "Get", K::kInTemplate, kKeyFirst},
    {23, "Set", K::kInTemplate, kWrites | kKeyFirst},
    {24, "GetSet", K::kString, kWrites | kKeyFirst},
    {25, "SetNx", K::kNone, kWrites | kKeyFirst},
    {26, "GetDel", K::kString, kWrites | kKeyFirst},
    {27, "StrLen", K::kString, kKeyFirst},
    {28, "Append", K::kString, kWrites | kKeyFirst},
    {29, "Incr", K::kString, kWrites | kKeyFirst},
    {30, "Decr", K::kString, kWrites | kKeyFirst},
    {31, "IncrBy", K::kString, kWrites | kKeyFirst},
    {32, "DecrBy", K::kString, kWrites | kKeyFirst},
    {33, "IncrByFloat", K::kString, kWrites | kKeyFirst},
    {34, "Del", K::kNone, kWrites},
    {35, "Exists", K::kNone, 0},
    {36, "Type", K::kNone, kKeyFirst},
    {37, "Expire", K::kNone, kWrites | kKeyFirst},
    {38, "PExpire", K::kNone, kWrites | kKeyFirst},
    {39, "ExpireAt", K::kNone, kWrites | kKeyFirst},
    {40, "PExpireAt", K::kNone, kWrites | kKeyFirst},
    {41, "Ttl", K::kNone, kKeyFirst},
    {42, "PTtl", K::kNone, kKeyFirst},
    {43, "Persist", K::kNone, kWrites | kKeyFirst},
    {44, "ExpireTime", K::kNone, kKeyFirst},
    {45, "PExpireTime", K::kNone, kKeyFirst},
    {46, "HSet", K::kInTemplate, kWrites},
    {47, "HSetNx", K::kHash, kWrites | kKeyFirst},
    {48, "HGet", K::kHash, kKeyFirst},
    {49, "HMGet", K::kInTemplate, 0},
    {50, "HDel", K::kInTemplate, kWrites},
    {51, "HGetAll", K::kHash, kKeyFirst},
    {52, "HKeys", K::kHash, kKeyFirst},
    {53, "HVals", K::kHash, kKeyFirst},
    {54, "HLen", K::kHash, kKeyFirst},
    {55, "HExists", K::kHash, kKeyFirst},
    {56, "HStrLen", K::kHash, kKeyFirst},
    {57, "HIncrBy", K::kHash, kWrites | kKeyFirst},
    {58, "ZRevRank", K::kAnyZSet, kKeyFirst},
    {59, "ZRem", K::kInTemplate, kWrites},
    {60, "ZRemRangeByScore", K::kAnyZSet, kWrites | kKeyFirst},
    {61, "GetRange", K::kString, kKeyFirst},
    {62, "SetRange", K::kString, kWrites | kKeyFirst},
    {63, "MSet", K::kNone, kWrites},
    {64, "MGet", K::kNone, 0},
    {65, "Echo", K::kNone, 0},
    {66, "SkeldaCad", K::kString, kWrites | kKeyFirst},
    {67, "SkeldaCaExpire", K::kString, kWrites | kKeyFirst},
    {68, "SkeldaCas", K::kString, kWrites | kKeyFirst},
    {69, "SkeldaTdRescore", K::kStandardZSet, kKeyFirst},
    {70, "SkeldaIncrEx", K::kString, kWrites | kKeyFirst},
    {71, "SkeldaZWindow", K::kStandardZSet, kWrites | kKeyFirst},
    {72, "SkeldaIncrBound", K::kString, kWrites | kKeyFirst},
    {73, "SkeldaDecrPos", K::kString, kWrites | kKeyFirst},
    {74, "SkeldaHCad", K::kHash, kWrites | kKeyFirst},
    {75, "SkeldaHSetGt", K::kHash, kWrites | kKeyFirst},
    {76, "SkeldaClaim", K::kNone, kWrites | kKeyFirst},
    {77, "SkeldaOptimize", K::kNone, kKeyFirst},
    {78, "Info", K::kNone, 0},
    {79, "Eval", K::kNone, 0},
    {80, "EvalSha", K::kNone, 0},
    {81, "Script", K::kNone, 0},
    {82, "SkeldaMemory", K::kNone, kKeyFirst},
    {83, "SkeldaSave", K::kNone, 0},
    {84, "SkeldaLoad", K::kNone, kWrites | kReplacesKeyspace},
    {85, "LPush", K::kInTemplate, kWrites},
    {86, "RPush", K::kInTemplate, kWrites},
    {87, "LPop", K::kList, kWrites | kKeyFirst},
    {88, "RPop", K::kList, kWrites | kKeyFirst},
    {89, "LLen", K::kList, kKeyFirst},
    {90, "LIndex", K::kList, kKeyFirst},
    {91, "LRange", K::kList, kKeyFirst},
    {92, "LSet", K::kList, kWrites | kKeyFirst},
    {93, "LTrim", K::kList, kWrites | kKeyFirst},
    {94, "LRem", K::kList, kWrites | kKeyFirst},
    {95, "LInsert", K::kList, kWrites | kKeyFirst},
    {96, "Subscribe", K::kNone, kSessionOnly},
    {97, "Unsubscribe", K::kNone, kSessionOnly},
    {98, "PSubscribe", K::kNone, kSessionOnly},
    {99, "PUnsubscribe", K::kNone, kSessionOnly},
    {100, "Publish", K::kNone, kSessionOnly},
    {101, "PubSub", K::kNone, kSessionOnly},
    {102, "SAdd", K::kInTemplate, kWrites},
    {103, "SRem", K::kInTemplate, kWrites},
    {104, "SCard", K::kSet, kKeyFirst},
    {105, "SIsMember", K::kSet, kKeyFirst},
    {106, "SMIsMember", K::kInTemplate, 0},
    {107, "SMembers", K::kSet, kKeyFirst},
    {108, "SPop", K::kSet, kWrites | kKeyFirst},
    {109, "SRandMember", K::kSet, kKeyFirst},
    {110, "SMove", K::kInTemplate, kWrites},
    {111, "SInter", K::kInTemplate, 0},
    {112, "SUnion", K::kInTemplate, 0},
    {113, "SDiff", K::kInTemplate, 0},
    {114, "SInterStore", K::kInTemplate, kWrites},
    {115, "SUnionStore", K::kInTemplate, kWrites},
    {116, "SDiffStore", K::kInTemplate, kWrites},
    {117, "SInterCard", K::kInTemplate, 0},
    {118, "SScan", K::kSet, kKeyFirst},
    {119, "ZIncrBy", K::kAnyZSet, kWrites | kKeyFirst},
    {120, "ZRangeByScore", K::kAnyZSet, kKeyFirst},
    {121, "ZCount", K::kAnyZSet, kKeyFirst},
    {122, "ZMScore", K::kInTemplate, 0},
    {123, "ZPop", K::kAnyZSet, kWrites | kKeyFirst},
    {124, "ZScan", K::kAnyZSet, kKeyFirst},
    {126, "Scan", K::kNone, 0},
    {127, "HScan", K::kHash, kKeyFirst},
};
// clang-format on

struct TemplateIndex {
    const TemplateRow* by_id[128] = {};
    bool ascending = true;
    constexpr TemplateIndex() {
        std::uint16_t previous = 0;
        for (const TemplateRow& row : kTemplateRows) {
            if (row.id >= 128 || row.id <= previous) ascending = false;
            if (row.id < 128) by_id[row.id] = &row;
            previous = row.id;
        }
    }
};
constexpr TemplateIndex kTemplateIndex{};
static_assert(kTemplateIndex.ascending, "template rows out of id order or beyond id 127");

constexpr bool template_rows_consistent() {
    for (const TemplateRow& row : kTemplateRows) {
        // A class other than "checked in the template" is checked on the first field.
        if (row.key_class != K::kNone && row.key_class != K::kInTemplate && !row.has(kKeyFirst)) return false;
        if (row.has(kReplacesKeyspace) && !row.has(kWrites)) return false;
    }
    return true;
}
static_assert(template_rows_consistent(), "a template row breaks the table's rules");

HandlerTable build_handler_table() {
    HandlerTable table;
    register_string_requests(table);
    register_extension_requests(table);
    register_admin_requests(table);
    register_hash_requests(table);
    register_zset_requests(table);
    register_list_requests(table);
    register_set_requests(table);
    return table;
}

}  // namespace

const TemplateRow* template_row(std::uint16_t id) noexcept {
    return id < 128 ? kTemplateIndex.by_id[id] : nullptr;
}

std::span<const TemplateRow> template_rows() noexcept { return kTemplateRows; }

void HandlerTable::add(std::uint16_t id, TemplateHandler handler) {
    const TemplateRow* row = template_row(id);
    if (row == nullptr || row->has(kSessionOnly)) {
        throw std::logic_error("SBE handler for a template id the handler does not serve");
    }
    if (handlers_[id] != nullptr) throw std::logic_error("SBE template handler registered twice");
    handlers_[id] = handler;
}

const HandlerTable& handler_table() {
    static const HandlerTable table = build_handler_table();
    return table;
}

KeyClass key_class(std::uint16_t id) noexcept {
    const TemplateRow* row = template_row(id);
    return row != nullptr ? row->key_class : KeyClass::kNone;
}

bool first_field_is_key(std::uint16_t id) noexcept {
    const TemplateRow* row = template_row(id);
    return row != nullptr && row->has(kKeyFirst);
}

bool is_write_template(std::uint16_t id) noexcept {
    const TemplateRow* row = template_row(id);
    return row != nullptr && row->has(kWrites);
}

// ---- handle --------------------------------------------------------------------------------

namespace {

// Whether a key of `type` may be the first key of a template of the class.
bool key_class_accepts(KeyClass key_class, KeyType type) noexcept {
    switch (key_class) {
        case KeyClass::kString: return type == KeyType::string;
        case KeyClass::kHash: return type == KeyType::hash;
        case KeyClass::kList: return type == KeyType::list;
        case KeyClass::kSet: return type == KeyType::set;
        case KeyClass::kAnyZSet: return type == KeyType::zset || type == KeyType::packed_zset;
        case KeyClass::kStandardZSet: return type == KeyType::zset;
        default: return true;
    }
}

}  // namespace

void handle(Store& store, const char* message, std::size_t length, std::string& out,
            const CommandExecutionOptions& options) {
    const std::uint16_t id = skelda_sbe::load_le<std::uint16_t>(message + 2);
    const TemplateRow* row = template_row(id);
    const bool writes = row != nullptr && row->has(kWrites);
    if (options.read_only && writes) {
        return reply_error(out, sbe_text::kReadOnlyCode, sbe_text::kReadOnly);
    }
    if (row != nullptr && row->has(kReplacesKeyspace) && options.write_hook != nullptr)
        return reply_error(out, sbe_text::kErr, sbe_text::kLoadRefused);
    const TemplateHandler handler = handler_table().find(id);
    const skelda_sbe::TemplateInfo* info = skelda_sbe::find_request_template(id);
    if (handler == nullptr || info == nullptr || row == nullptr) {
        std::string text(sbe_text::kUnknownTemplate);
        text += std::to_string(id);
        return reply_error(out, sbe_text::kErr, text);
    }
    // The template's own fixed block must be inside the frame: every fixed read is then inside
    // it, whatever block length the sender announced.
    if (length < skelda_sbe::kHeaderBytes + std::uint64_t{info->block_length}) {
        skelda_sbe::codec_error(skelda_sbe::codec_text::kBufferTooShort);
    }
    MessageDecoder decoder(message, length);
    if (decoder.block_length() < info->block_length)
        skelda_sbe::codec_error(skelda_sbe::codec_text::kBufferTooShort);

    // One probe of the first key serves its lazy expiry, the type test and the handler's Store
    // operation, which finds the kept answer through the same view into the frame.
    const std::optional<std::string_view> key =
        row->has(kKeyFirst) ? skelda_sbe::peek_first_var_data(message, length) : std::nullopt;
    const KeptLookup kept(store, true);  // also for the keys a template reads through expire_if_due
    if (key) {
        if (const auto found = store.lookup(*key); found && !key_class_accepts(row->key_class, found->type)) {
            return reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
        }
    }
    Request request{store, decoder, out, options, id};
    if (options.write_hook != nullptr && writes) store.mark_write_start();
    handler(request);
}

// ---- shared helpers --------------------------------------------------------------------------

bool wrong_type(Store& store, KeyType expected, std::string_view key, std::string& out) {
    const auto type = store.type_of(key);
    if (!type || *type == expected) return false;
    reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    return true;
}

bool wrong_zset_type(Store& store, std::string_view key, std::string& out) {
    const auto type = store.type_of(key);
    if (!type || *type == KeyType::zset || *type == KeyType::packed_zset) return false;
    reply_error(out, sbe_text::kWrongTypeCode, sbe_text::kWrongType);
    return true;
}

void expire_if_due(Store& store, std::string_view key) {
    // Kept for the type test and the operation that follow on the same view.
    store.lookup(key);
}

std::optional<PackedZSetKind> sbe_packed_zset_kind(const Store& store, std::string_view key) {
    const auto type = store.type_of(key);
    if (!type) {
        if (store.options.zset_implementation == PackedZSetKind::standard) return std::nullopt;
        return store.options.zset_implementation;
    }
    if (*type != KeyType::packed_zset) return std::nullopt;
    return store.packed_zset_kind(key);
}

bool value_fits(const Store& store, std::string_view value) {
    return string_value_fits(value, store.options.string_encoding, StringCompressionMode::allow);
}

void reply_value_too_large(std::string& out) {
    reply_error(out, client_text::kValueTooLarge.code(), client_text::kValueTooLarge.message());
}

void reply_int_or_range_error(std::string& out, std::optional<std::int64_t> value) {
    if (value) return reply_int(out, *value);
    reply_error(out, sbe_text::kErr, sbe_text::kNotInteger);
}

void replicate_sbe_command(const CommandExecutionOptions& options, Store& store, CommandType type,
                           std::string_view name, std::span<const std::string_view> args,
                           std::string_view reply) {
    if (options.write_hook == nullptr) return;
    Command command;
    command.type = type;
    command.name = name;
    command.args = args;
    options.write_hook(options.hook_context, store, command, reply);
}

void replicate_sbe_string(const CommandExecutionOptions& options, Store& store, std::string_view key,
                          std::string_view reply) {
    replicate_sbe_command(options, store, CommandType::kSet, "SET",
                          std::span<const std::string_view>(&key, 1), reply);
}

void replicate_sbe_ttl(const CommandExecutionOptions& options, Store& store, std::string_view key) {
    replicate_sbe_command(options, store, CommandType::kPersist, "PERSIST",
                          std::span<const std::string_view>(&key, 1));
}

void replicate_sbe_hash_fields(const CommandExecutionOptions& options, Store& store, std::string_view key,
                               std::span<const std::string_view> fields, std::string_view reply) {
    if (options.write_hook == nullptr) return;
    for (std::string_view field : fields) {
        const std::string_view args[] = {key, field, std::string_view()};
        replicate_sbe_command(options, store, CommandType::kHset, "HSET", args, reply);
    }
}

bool scan_glob_match_sbe(std::string_view pattern, std::string_view text) noexcept {
    return scan_glob_match(pattern, text);
}

}  // namespace sbe
}  // namespace skelda::core
